// The pixel shaders of render-target ownership transfers, written per key
// with the DXBC assembler and the translator's gamma and float-encoding
// emitters, and wrapped into their containers.

#include "graphics/d3d12/render_target_cache_transfer_shaders.h"

#include <algorithm>
#include <bit>
#include <initializer_list>
#include <string_view>

#include "graphics/dxbc/shader_translator.h"
#include "qel/graphics/dxbc.h"
#include "qel/graphics/dxbc_container.h"

namespace qel::graphics::d3d12 {

namespace {

using dxbc::Dest;
using dxbc::Src;

// Generates the pixel shaders that copy one render target's contents into another, including
// between colour and depth and between unlike formats. Control enters through
// BuildTransferPixelShader, where Generate checks the key, declares the bindings, turns the
// destination pixel into a source location, loads the texels and converts them. Values of unlike
// formats pass through the 32-bit or 64-bit guest word they stand for, which is then decoded as
// the destination format. The emitting steps communicate through the fixed temporary registers
// below, so their order matters, and the finished code is wrapped into a container last.
constexpr std::uint32_t k1X = 0;
constexpr std::uint32_t k2X = 1;
constexpr std::uint32_t k4X = 2;

// Registers of the program.
enum : std::uint32_t {
  // x, y in the destination tile; z the destination sample; w T_d.
  kRegPosition,
  // x, y the destination sample's EDRAM column and row in its tile; z the
  // half of a 64-bit source sample (or scratch before it is set).
  kRegSample,
  // The location of a load: x, y pixel, z mip 0, w sample.
  kRegLoad,
  // EmitLocate overwrites all four components, and the gamma and 7e3 encoders in EmitColorWords
  // use x and y as temporaries, so nothing may be kept here across those calls.
  kRegScratch,
  // The first load: colour, or depth in x and stencil in y.
  kRegData0,
  // The second load of a 32-bit source feeding a 64-bit destination; the
  // host depth in x.
  kRegData1,
  // Guest words: x, y the words; z, w scratch.
  kRegWords,
  // Clobbered by the conversions in both directions: the colour paths use it for channel values,
  // the depth paths use z and w as temporaries. A source or target passed to them must not live
  // there.
  kRegScratch2,
  // Holds the decoded value just before it is moved to the output; for a depth destination just x
  // is used.
  kRegResult,
  // Passed to OpDclTemps as the register count, so it has to stay the last enumerator.
  kRegCount,
};

// Components of the transfer view and whether it is unsigned integer and
// 64 bits per sample.
struct ColorFormatInfo {
  // Zero marks a format that is accepted but carries no data. Users clamp it to at least 1, since
  // a resource cannot be described with no components.
  std::uint32_t components;
  bool integer;
  bool is_64bpp;
};

// On an unknown format this returns false and leaves info untouched. Generate ignores the result
// because IsTransferShaderKeyValid has already made the same lookup for the formats it uses.
bool GetColorFormatInfo(std::uint32_t format, ColorFormatInfo& info) {
  switch (format) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 10:
    case 12:
      info = {4, false, false};
      return true;
    case 4:
    case 6:
      info = {2, true, false};
      return true;
    case 5:
    case 7:
      info = {4, true, true};
      return true;
    case 14:
      info = {1, true, false};
      return true;
    case 15:
      info = {2, true, true};
      return true;
    // These formats pass validation, yet EmitColorWords turns them into a zero word and
    // EmitUnpackColor into a zero colour.
    case 8:
    case 9:
    case 11:
    case 13:
      info = {0, false, false};
      return true;
    default:
      return false;
  }
}

bool IsGammaPair(std::uint32_t format) { return format == 0 || format == 1; }

// The family of formats whose host values are copied as they are.
std::uint32_t ColorFamily(std::uint32_t format) {
  switch (format) {
    case 0:
    case 1:
      return 0;
    case 2:
    case 10:
      return 2;
    case 3:
    case 12:
      return 3;
    case 4:
    case 6:
      return 4;
    case 5:
    case 7:
      return 5;
    case 15:
      return 15;
    // Setting bit 8 keeps these values apart from the family numbers above, so such a format
    // matches only itself: 14 to 14 is a direct copy, while 14 to 4 goes through the word.
    default:
      // Not a family: always through the guest word.
      return 0x100 | format;
  }
}

// Tells whether the main source is a colour target. kColorHostDepthToDepth counts as one, because
// its host depth is a second input beside the colour.
bool ModeReadsColor(TransferMode mode) {
  switch (mode) {
    case TransferMode::kColorToDepth:
    case TransferMode::kColorToColor:
    case TransferMode::kColorToStencilBit:
    case TransferMode::kColorHostDepthToDepth:
      return true;
    default:
      return false;
  }
}

Src Reg(std::uint32_t reg, std::uint32_t component) { return Src::R(reg).Select(component); }
Dest RegC(std::uint32_t reg, std::uint32_t component) { return Dest::R(reg, 1u << component); }

// One generation.
class TransferShaderGenerator {
 public:
  // The options and the output vector are held by reference and must outlive the generator. The
  // assembler is constructed from code_ and stat_, so those two members must stay declared before
  // a_.
  TransferShaderGenerator(const TransferShaderOptions& options, TransferShaderKey key,
                          std::vector<std::uint32_t>& words)
      : options_(options), key_(key), words_(words), a_(code_, stat_) {}

  bool Generate();

 private:
  struct Binding {
    const char* name;
    std::uint32_t register_index;
    dxbc::ResourceDimension dimension;
    dxbc::ResourceReturnType return_type;
    std::uint32_t components;
  };

  // A scale of 0 is treated as 1. Without that the tile sizes would be 0, and they are used as
  // divisors in the shader.
  std::uint32_t scale_x() const { return std::max(options_.draw_resolution_scale_x, 1u); }
  std::uint32_t scale_y() const { return std::max(options_.draw_resolution_scale_y, 1u); }
  // The constant packs three fields: bits 0 to 9 the destination pitch in tiles, bits 10 to 19 the
  // source pitch in tiles, and bits 20 to 31 a signed tile offset from destination to source.
  Src AddressConstant() const { return Src::CB(cb_address_id_, 1, 0).Select(0); }

  void DeclareAll();
  // Destination position, tile index and the sample's column and row.
  void EmitDestinationPosition();
  // kRegLoad of the source sample for a column (2c + column_add for a 32-bit
  // source feeding a 64-bit destination).
  void EmitLocate(std::uint32_t samples, bool source_64bpp, bool dest_64bpp, bool swap_halves,
                  const Src& address, std::uint32_t column_add);
  void EmitLoad(std::uint32_t id, std::uint32_t samples, const Dest& dest,
                std::uint32_t register_index, std::uint32_t swizzle);
  // The word(s) of a colour in `reg` to kRegWords components.
  void EmitColorWords(std::uint32_t format, std::uint32_t reg, std::uint32_t word_component);
  // 24-bit guest depth of a host depth in `format`.
  void EmitGuestDepth(std::uint32_t format, std::uint32_t target, std::uint32_t target_component,
                      std::uint32_t source, std::uint32_t source_component);
  // Host depth of the 24-bit guest depth at bit `offset` of the source.
  void EmitHostDepth(std::uint32_t format, std::uint32_t target, std::uint32_t target_component,
                     std::uint32_t source, std::uint32_t source_component, std::uint32_t offset);
  // kRegResult of words in kRegWords x (and y for 64-bit destinations).
  void EmitUnpackColor(std::uint32_t format);
  // Red, green and blue of a unorm16 gamma target's linear colour in `reg`
  // raised by one unorm16 step, saturated, ahead of the truncating PWL
  // encoding.
  void EmitStoredLinearBias(std::uint32_t reg);
  void WriteContainer(bool stencil_reference);
  void WriteResourceDefinitions();

  const TransferShaderOptions& options_;
  TransferShaderKey key_;
  std::vector<std::uint32_t>& words_;
  // Holds the instructions alone; WriteContainer copies them into words_ behind the two program
  // header words.
  std::vector<std::uint32_t> code_;
  dxbc::Statistics stat_ = {};
  dxbc::Assembler a_;

  TransferOutput output_ = TransferOutput::kColor;
  bool source_is_color_ = false;
  bool dest_is_color_ = false;
  ColorFormatInfo source_color_ = {}, dest_color_ = {};
  bool stencil_reference_ = false;
  // The kTransferUsed flags of the chosen root signature, which decide what is declared and which
  // loads are emitted.
  std::uint32_t used_ = 0;
  std::vector<Binding> bindings_;
  // (name, register) of the constant buffers, in id order.
  std::vector<std::pair<const char*, std::uint32_t>> constant_buffers_;
  // Ids are positions in bindings_ and constant_buffers_, so they shift with what the key uses.
  // They are meaningful only after DeclareAll, and only for resources that used_ includes.
  std::uint32_t srv_color_id_ = 0, srv_depth_id_ = 0, srv_stencil_id_ = 0, srv_host_depth_id_ = 0;
  std::uint32_t cb_stencil_mask_id_ = 0, cb_address_id_ = 0, cb_host_depth_address_id_ = 0;
};

// Fills the binding lists and emits the declarations from them. The id of a resource varies with
// the key, while its register is fixed: colour is t0, depth t1, stencil t2, host depth t3.
// WriteResourceDefinitions later walks the same lists, which keeps the reflection data and the
// code in agreement.
void TransferShaderGenerator::DeclareAll() {
  const std::uint32_t source_samples = key_.source_msaa_samples;
  auto texture_dimension = [](std::uint32_t samples) {
    return samples != k1X ? dxbc::ResourceDimension::kTexture2DMS
                          : dxbc::ResourceDimension::kTexture2D;
  };
  if (used_ & kTransferUsedColorSRV) {
    srv_color_id_ = std::uint32_t(bindings_.size());
    bindings_.push_back(
        {"pl_transfer_color", 0, texture_dimension(source_samples),
         source_color_.integer ? dxbc::ResourceReturnType::kUInt : dxbc::ResourceReturnType::kFloat,
         std::max(source_color_.components, 1u)});
  }
  if (used_ & kTransferUsedDepthSRV) {
    srv_depth_id_ = std::uint32_t(bindings_.size());
    bindings_.push_back({"pl_transfer_depth", 1, texture_dimension(source_samples),
                         dxbc::ResourceReturnType::kFloat, 1});
  }
  if (used_ & kTransferUsedStencilSRV) {
    srv_stencil_id_ = std::uint32_t(bindings_.size());
    // Two components are declared because the stencil is read from the second one, as the YYYY
    // swizzle in Generate shows.
    bindings_.push_back({"pl_transfer_stencil", 2, texture_dimension(source_samples),
                         dxbc::ResourceReturnType::kUInt, 2});
  }
  if (used_ & kTransferUsedHostDepthSRV) {
    srv_host_depth_id_ = std::uint32_t(bindings_.size());
    // The copy is a typed buffer of unsigned integers. Its loaded bits are later used as a float
    // without conversion, which works because shader registers are untyped.
    if (key_.host_depth_is_dest_copy) {
      bindings_.push_back({"pl_transfer_host_depth", 3, dxbc::ResourceDimension::kBuffer,
                           dxbc::ResourceReturnType::kUInt, 1});
    } else {
      bindings_.push_back({"pl_transfer_host_depth", 3,
                           texture_dimension(key_.host_depth_msaa_samples),
                           dxbc::ResourceReturnType::kFloat, 1});
    }
  }
  if (used_ & kTransferUsedStencilMaskConstant) {
    cb_stencil_mask_id_ = std::uint32_t(constant_buffers_.size());
    constant_buffers_.push_back({"pl_transfer_stencil_mask", 0});
  }
  // Unlike the other two, this buffer is declared for each mode, since the destination pitch and
  // the source location come from it.
  cb_address_id_ = std::uint32_t(constant_buffers_.size());
  constant_buffers_.push_back({"pl_transfer_address", 1});
  if (used_ & kTransferUsedHostDepthAddressConstant) {
    cb_host_depth_address_id_ = std::uint32_t(constant_buffers_.size());
    constant_buffers_.push_back({"pl_transfer_host_depth_address", 2});
  }

  a_.OpDclGlobalFlags(dxbc::kGlobalFlagAllResourcesBound);
  for (std::uint32_t i = 0; i < constant_buffers_.size(); ++i) {
    const std::uint32_t reg = constant_buffers_[i].second;
    a_.OpDclConstantBuffer(Src::Range(dxbc::OperandType::kConstantBuffer, i, reg, reg), 1);
  }
  for (std::uint32_t i = 0; i < bindings_.size(); ++i) {
    const Binding& binding = bindings_[i];
    a_.OpDclResource(binding.dimension, dxbc::ResourceReturnTypeX4Token(binding.return_type),
                     Src::Range(dxbc::OperandType::kResource, i, binding.register_index,
                                binding.register_index));
  }
  a_.OpDclInputPSSIV(dxbc::InterpolationMode::kLinearNoPerspective, Dest::V1D(0, 0b0011),
                     dxbc::Name::kPosition);
  // Reading the sample index makes the shader run once per sample, which lets each destination
  // sample fetch its own source. A single-sampled destination has no v1, and
  // EmitDestinationPosition then leaves it alone.
  if (key_.dest_msaa_samples != k1X) {
    a_.OpDclInputPSSGV(Dest::V1D(1, 0b0001), dxbc::Name::kSampleIndex);
  }
  switch (output_) {
    case TransferOutput::kColor:
      a_.OpDclOutput(Dest::O(0));
      break;
    case TransferOutput::kDepth:
      a_.OpDclOutput(Dest::ODepth());
      if (stencil_reference_) a_.OpDclOutput(Dest::OStencilRef());
      break;
    // No output is declared here: the shader's whole effect is whether it discards the pixel.
    case TransferOutput::kStencilBit:
      break;
  }
  a_.OpDclTemps(kRegCount);
}

// Leaves the tile index in kRegPosition.w and the sample's column and row within the tile in
// kRegSample.xy, which EmitLocate and the host depth copy both rely on. For a 1x 32-bit
// destination at scale 1 and a pitch of 10, pixel (95, 20) lies in tile column 1 and row 1, so the
// index is 11 and the position in the tile is (15, 4).
void TransferShaderGenerator::EmitDestinationPosition() {
  const bool dest_64bpp = dest_is_color_ && dest_color_.is_64bpp;
  const std::uint32_t dest_samples = key_.dest_msaa_samples;
  // A tile is 80 by 16 32-bit samples before scaling. A 64-bit format and 4x sampling each halve
  // its width in pixels, so 64-bit at 4x gives 20; 2x and 4x halve the height to 8.
  const std::uint32_t tile_width =
      (80 * scale_x()) >> ((dest_64bpp ? 1 : 0) + (dest_samples == k4X ? 1 : 0));
  const std::uint32_t tile_height = (16 * scale_y()) >> (dest_samples != k1X ? 1 : 0);
  // The position points at pixel centres, so truncating 95.5 gives pixel 95.
  a_.OpFToU(Dest::R(kRegPosition, 0b0011), Src::V1D(0));
  // Tile coordinates to the sample register, the position in the tile kept.
  a_.OpUDiv(RegC(kRegSample, 0), RegC(kRegPosition, 0), Reg(kRegPosition, 0), Src::LU(tile_width));
  a_.OpUDiv(RegC(kRegSample, 1), RegC(kRegPosition, 1), Reg(kRegPosition, 1), Src::LU(tile_height));
  // kRegSample.z is only a scratch place for the pitch at this point; EmitLocate may later store
  // the half selector in it.
  a_.OpAnd(RegC(kRegSample, 2), AddressConstant(), Src::LU(0x3FF));
  a_.OpIMAd(RegC(kRegPosition, 3), Reg(kRegSample, 1), Reg(kRegSample, 2), Reg(kRegSample, 0));
  if (dest_samples != k1X) {
    a_.OpMov(RegC(kRegPosition, 2), Src::V1D(1).Select(0));
  }
  switch (dest_samples) {
    case k1X:
      // The tile coordinates in kRegSample.xy have been folded into the tile index by now, so they
      // can be overwritten with the position in the tile.
      a_.OpMov(Dest::R(kRegSample, 0b0011), Src::R(kRegPosition));
      break;
    case k2X:
      a_.OpMov(RegC(kRegSample, 0), Reg(kRegPosition, 0));
      // Native: sample 0 is the lower row; emulated: 4x samples 0 and 3.
      if (options_.native_2x_msaa) {
        a_.OpXor(RegC(kRegSample, 2), Reg(kRegPosition, 2), Src::LU(1));
      } else {
        // Sample 0 becomes row bit 0 and sample 3 becomes row bit 1, as 3 >> 1 is 1.
        a_.OpUShR(RegC(kRegSample, 2), Reg(kRegPosition, 2), Src::LU(1));
      }
      // Inserting 31 bits at bit 1 computes 2 * y + bit in one instruction: y = 3 with bit 1 gives
      // row 7.
      a_.OpBFI(RegC(kRegSample, 1), Src::LU(31), Src::LU(1), Reg(kRegPosition, 1),
               Reg(kRegSample, 2));
      break;
    default:
      // Bit 0 of a 4x sample index picks the column and bit 1 the row: sample 2 of pixel (5, 3) is
      // column 10, row 7.
      a_.OpAnd(RegC(kRegSample, 2), Reg(kRegPosition, 2), Src::LU(1));
      a_.OpBFI(RegC(kRegSample, 0), Src::LU(31), Src::LU(1), Reg(kRegPosition, 0),
               Reg(kRegSample, 2));
      a_.OpUShR(RegC(kRegSample, 2), Reg(kRegPosition, 2), Src::LU(1));
      a_.OpBFI(RegC(kRegSample, 1), Src::LU(31), Src::LU(1), Reg(kRegPosition, 1),
               Reg(kRegSample, 2));
      break;
  }
}

// Maps the column and row in kRegSample to a pixel and sample of the source texture, leaving them
// in kRegLoad. It first splits the column and row into pixel and sample parts for the source's
// layout, then optionally swaps the tile halves, and finally adds the origin of the source tile.
// EmitDestinationPosition has to run first, and each call overwrites kRegLoad and kRegScratch.
void TransferShaderGenerator::EmitLocate(std::uint32_t samples, bool source_64bpp, bool dest_64bpp,
                                         bool swap_halves, const Src& address,
                                         std::uint32_t column_add) {
  // The source column in source samples.
  if (source_64bpp && !dest_64bpp) {
    // One 64-bit source sample covers two 32-bit destination columns, so column 7 reads source
    // column 3.
    a_.OpUShR(RegC(kRegLoad, 0), Reg(kRegSample, 0), Src::LU(1));
    // The low bit says which half of that sample is wanted. single_word reads it after the loads,
    // so nothing in between may write kRegSample.z.
    a_.OpAnd(RegC(kRegSample, 2), Reg(kRegSample, 0), Src::LU(1));
  } else if (!source_64bpp && dest_64bpp) {
    // One 64-bit destination sample takes two neighbouring 32-bit source columns: column 7 reads
    // 14 with column_add 0 and 15 with column_add 1.
    a_.OpBFI(RegC(kRegLoad, 0), Src::LU(31), Src::LU(1), Reg(kRegSample, 0), Src::LU(column_add));
  } else {
    a_.OpMov(RegC(kRegLoad, 0), Reg(kRegSample, 0));
  }
  // Pixel and sample of that column and of the row.
  const bool multisampled = samples != k1X;
  if (samples == k4X) {
    // The low bit has to be saved before the shift below drops it; it becomes the horizontal part
    // of the sample index.
    a_.OpAnd(RegC(kRegScratch, 0), Reg(kRegLoad, 0), Src::LU(1));
    a_.OpUShR(RegC(kRegLoad, 0), Reg(kRegLoad, 0), Src::LU(1));
  }
  if (multisampled) {
    a_.OpAnd(RegC(kRegScratch, 1), Reg(kRegSample, 1), Src::LU(1));
    a_.OpUShR(RegC(kRegLoad, 1), Reg(kRegSample, 1), Src::LU(1));
  } else {
    a_.OpMov(RegC(kRegLoad, 1), Reg(kRegSample, 1));
  }
  if (samples == k4X) {
    // This is the reverse of the 4x mapping in EmitDestinationPosition: row bit 1 and column bit 0
    // give sample 2.
    a_.OpBFI(RegC(kRegLoad, 3), Src::LU(31), Src::LU(1), Reg(kRegScratch, 1), Reg(kRegScratch, 0));
  } else if (samples == k2X) {
    if (options_.native_2x_msaa) {
      // The same inversion as on the destination side, so row bit 0 is read from sample 1 and row
      // bit 1 from sample 0.
      a_.OpXor(RegC(kRegLoad, 3), Reg(kRegScratch, 1), Src::LU(1));
    } else {
      // With 2x emulated on a 4x target, row bit 1 is stored in sample 3 and row bit 0 in sample
      // 0.
      a_.OpMovC(RegC(kRegLoad, 3), Reg(kRegScratch, 1), Src::LU(3), Src::LU(0));
    }
  } else {
    a_.OpMov(RegC(kRegLoad, 3), Src::LU(0));
  }
  // Number of halvings from 32-bit sample columns to source pixels. It sizes both the tile and its
  // halves, because kRegLoad.x counts pixels by now.
  const std::uint32_t shift = (source_64bpp ? 1 : 0) + (samples == k4X ? 1 : 0);
  // Colour and depth tiles have their left and right halves exchanged relative to each other. At
  // scale 1 with a 1x 32-bit source the half is 40, so column 10 reads 50 and column 50 reads 10.
  if (swap_halves) {
    const std::uint32_t half = (80 * scale_x()) >> (shift + 1);
    a_.OpULT(RegC(kRegScratch, 2), Reg(kRegLoad, 0), Src::LU(half));
    // The comparison and both candidate columns are computed from the unswapped column, so they
    // must come before, or be, the write to kRegLoad.x on the next line.
    a_.OpIAdd(RegC(kRegScratch, 3), Reg(kRegLoad, 0), Src::LU(half));
    a_.OpIAdd(RegC(kRegLoad, 0), Reg(kRegLoad, 0), Src::LI(-std::int32_t(half)));
    a_.OpMovC(RegC(kRegLoad, 0), Reg(kRegScratch, 2), Reg(kRegScratch, 3), Reg(kRegLoad, 0));
  }
  // The source tile, wrapping at 2048 tiles.
  a_.OpIBFE(RegC(kRegScratch, 0), Src::LU(12), Src::LU(20), address);
  a_.OpIAdd(RegC(kRegScratch, 0), Reg(kRegScratch, 0), Reg(kRegPosition, 3));
  // The mask also wraps negative sums, because 2048 is a power of two: offset -1 at tile 0 gives
  // tile 2047.
  a_.OpAnd(RegC(kRegScratch, 0), Reg(kRegScratch, 0), Src::LU(2047));
  // The source pitch is the divisor of the next instruction and therefore has to be nonzero in the
  // constant.
  a_.OpUBFE(RegC(kRegScratch, 1), Src::LU(10), Src::LU(10), address);
  // The quotient is the tile row and the remainder the tile column: tile 19 with a pitch of 8 is
  // row 2, column 3. For a 1x 32-bit source at scale 1 that tile starts at pixel (240, 32).
  a_.OpUDiv(RegC(kRegScratch, 2), RegC(kRegScratch, 3), Reg(kRegScratch, 0), Reg(kRegScratch, 1));
  const std::uint32_t tile_width = (80 * scale_x()) >> shift;
  const std::uint32_t tile_height = (16 * scale_y()) >> (multisampled ? 1 : 0);
  a_.OpIMAd(RegC(kRegLoad, 0), Reg(kRegScratch, 3), Src::LU(tile_width), Reg(kRegLoad, 0));
  a_.OpIMAd(RegC(kRegLoad, 1), Reg(kRegScratch, 2), Src::LU(tile_height), Reg(kRegLoad, 1));
  // For a non-multisampled load z is the mip level, so it must be set explicitly.
  a_.OpMov(RegC(kRegLoad, 2), Src::LU(0));
}

// Emits the load form that matches how DeclareAll declared the texture: a plain load at 1x,
// otherwise one with the sample index from kRegLoad.w. EmitLocate must have been called with the
// same sample count.
void TransferShaderGenerator::EmitLoad(std::uint32_t id, std::uint32_t samples, const Dest& dest,
                                       std::uint32_t register_index, std::uint32_t swizzle) {
  const Src resource = Src::T(id, register_index, swizzle);
  if (samples == k1X) {
    a_.OpLd(dest, Src::R(kRegLoad), 0b1111, resource);
  } else {
    a_.OpLdMS(dest, Src::R(kRegLoad), 0b1111, resource, Reg(kRegLoad, 3));
  }
}

// Re-creates the bits the guest would hold for a loaded colour. Formats 5, 7 and 15 also write the
// component after word_component, so callers pass 0 for them. The packing reads one channel per
// insert, and higher fields are inserted over the lower ones already in place.
void TransferShaderGenerator::EmitColorWords(std::uint32_t format, std::uint32_t reg,
                                             std::uint32_t word_component) {
  using Translator = DxbcShaderTranslator;
  const Dest word = RegC(kRegWords, word_component);
  const Src word_src = Reg(kRegWords, word_component);
  switch (format) {
    case 0:
    case 1:
    case 2:
    case 10: {
      const bool is_8888 = format <= 1;
      // The saturating move bounds the channels to 0 to 1, so the scaled and rounded values cannot
      // exceed their bit fields: 1.0 becomes 255.5 and truncates to 255.
      a_.OpMov(Dest::R(kRegScratch2), Src::R(reg), true);
      // Here the target stores format 1 as linear values, but the guest word holds gamma-encoded
      // codes, so the three colour channels are encoded first. Alpha is linear in both and is left
      // out of the loop.
      if (format == 1 && options_.gamma_render_target_as_unorm16) {
        EmitStoredLinearBias(kRegScratch2);
        for (std::uint32_t i = 0; i < 3; ++i) {
          Translator::PreSaturatedLinearToPWLGamma(a_, kRegScratch2, i, kRegScratch2, i,
                                                   kRegScratch, 0, kRegScratch, 1);
        }
      }
      // Separate multiply and add: a fused one could round a value
      // exactly between two codes the other way.
      a_.OpMul(Dest::R(kRegScratch2), Src::R(kRegScratch2),
               is_8888 ? Src::LF(255.0f) : Src::LF(1023.0f, 1023.0f, 1023.0f, 3.0f));
      // Adding a half before the truncating conversion rounds to the nearest code: 0.5 in an 8-bit
      // channel is 127.5, then 128.
      a_.OpAdd(Dest::R(kRegScratch2), Src::R(kRegScratch2), Src::LF(0.5f));
      a_.OpFToU(Dest::R(kRegScratch2), Src::R(kRegScratch2));
      const std::uint32_t bits = is_8888 ? 8 : 10;
      a_.OpBFI(word, Src::LU(bits), Src::LU(bits), Reg(kRegScratch2, 1), Reg(kRegScratch2, 0));
      a_.OpBFI(word, Src::LU(bits), Src::LU(2 * bits), Reg(kRegScratch2, 2), word_src);
      // The last field takes the bits that remain: 32 - 3 * 8 = 8 bits of alpha for 8888, 32 - 3 *
      // 10 = 2 bits otherwise.
      a_.OpBFI(word, Src::LU(32 - 3 * bits), Src::LU(3 * bits), Reg(kRegScratch2, 3), word_src);
      break;
    }
    case 3:
    case 12:
      // The colour channels are 10-bit floats that can exceed 1, so they go to the encoder
      // unsaturated.
      for (std::uint32_t i = 0; i < 3; ++i) {
        Translator::UnclampedFloat32To7e3(a_, kRegScratch2, i, reg, i, kRegScratch, 0);
      }
      // Alpha is a 2-bit normalized value even in the float formats, so unlike the colour it is
      // saturated and then scaled by 3.
      a_.OpMov(RegC(kRegScratch2, 3), Reg(reg, 3), true);
      a_.OpMul(RegC(kRegScratch2, 3), Reg(kRegScratch2, 3), Src::LF(3.0f));
      a_.OpAdd(RegC(kRegScratch2, 3), Reg(kRegScratch2, 3), Src::LF(0.5f));
      a_.OpFToU(RegC(kRegScratch2, 3), Reg(kRegScratch2, 3));
      a_.OpBFI(word, Src::LU(10), Src::LU(10), Reg(kRegScratch2, 1), Reg(kRegScratch2, 0));
      a_.OpBFI(word, Src::LU(10), Src::LU(20), Reg(kRegScratch2, 2), word_src);
      a_.OpBFI(word, Src::LU(2), Src::LU(30), Reg(kRegScratch2, 3), word_src);
      break;
    case 4:
    case 6:
      // The insert replaces bits 16 to 31 of the red value, so red needs no masking of its own.
      a_.OpBFI(word, Src::LU(16), Src::LU(16), Reg(reg, 1), Reg(reg, 0));
      break;
    case 5:
    case 7:
      a_.OpBFI(word, Src::LU(16), Src::LU(16), Reg(reg, 1), Reg(reg, 0));
      // The first word holds red and green, the second blue and alpha, with the lower-numbered
      // channel in the low half of each.
      a_.OpBFI(RegC(kRegWords, word_component + 1), Src::LU(16), Src::LU(16), Reg(reg, 3),
               Reg(reg, 2));
      break;
    case 14:
      a_.OpMov(word, Reg(reg, 0));
      break;
    case 15:
      a_.OpMov(word, Reg(reg, 0));
      a_.OpMov(RegC(kRegWords, word_component + 1), Reg(reg, 1));
      break;
    default:
      a_.OpMov(word, Src::LU(0));
      break;
  }
}

// Converts a depth value, expected between 0 and 1, to the 24-bit code as an integer in the low
// bits. kRegScratch2.w is a temporary of the 20e4 path.
void TransferShaderGenerator::EmitGuestDepth(std::uint32_t format, std::uint32_t target,
                                             std::uint32_t target_component, std::uint32_t source,
                                             std::uint32_t source_component) {
  if (format == 1) {
    // Rounding in the 20e4 encoder is requested only if depth_float24_round is set and
    // depth_float24_convert_in_pixel_shader is not.
    DxbcShaderTranslator::PreClampedDepthTo20e4(
        a_, target, target_component, source, source_component, kRegScratch2, 3,
        options_.depth_float24_round && !options_.depth_float24_convert_in_pixel_shader, true);
    return;
  }
  a_.OpMul(RegC(target, target_component), Reg(source, source_component), Src::LF(16777215.0f));
  // Ties go to the even code: 0.5 scales to 8388607.5 and becomes 8388608, or 0x800000.
  a_.OpRoundNE(RegC(target, target_component), Reg(target, target_component));
  a_.OpFToU(RegC(target, target_component), Reg(target, target_component));
}

// The inverse of EmitGuestDepth. For format 0 its arithmetic must stay step for step the same as
// Unorm24ToHostDepth below, which is the CPU form of it. It uses kRegScratch2.z and w, so neither
// the source nor the target may be there.
void TransferShaderGenerator::EmitHostDepth(std::uint32_t format, std::uint32_t target,
                                            std::uint32_t target_component, std::uint32_t source,
                                            std::uint32_t source_component, std::uint32_t offset) {
  if (format == 1) {
    DxbcShaderTranslator::Depth20e4To32(a_, RegC(target, target_component), source,
                                        source_component, offset, kRegScratch2, 2, kRegScratch2, 3,
                                        true);
    return;
  }
  // e / 0xFFFFFF as (e + e * 2^-24) * 2^-24: correctly rounded steps only,
  // so that roundEven(d * 16777215) gives every e back, which
  // (e + (e >> 23)) * 2^-24 does not for odd e below 2^23.
  const Dest result = RegC(target, target_component);
  const Src result_src = Reg(target, target_component);
  // With offset 8 this leaves a 24-bit integer, the widest that a single-precision float holds
  // exactly in general.
  a_.OpUShR(RegC(kRegScratch2, 2), Reg(source, source_component), Src::LU(offset));
  a_.OpUToF(RegC(kRegScratch2, 2), Reg(kRegScratch2, 2));
  a_.OpMul(RegC(kRegScratch2, 3), Reg(kRegScratch2, 2), Src::LF(1.0f / 16777216.0f));
  // For the largest code, 16777215, the sum rounds to 16777216, so the depth comes out as exactly
  // 1.0.
  a_.OpAdd(RegC(kRegScratch2, 3), Reg(kRegScratch2, 2), Reg(kRegScratch2, 3));
  a_.OpMul(result, Reg(kRegScratch2, 3), Src::LF(1.0f / 16777216.0f));
  // The sum ties to even for e = 2^k, leaving d just below e / 0xFFFFFF; one
  // step up makes a host that truncates d * 16777215 to a code land on e
  // too (d * 16777215 is then within [e, e + 0.5) for every e).
  a_.OpMul(RegC(kRegScratch2, 3), result_src, Src::LF(16777215.0f));
  // For e = 1 the sum stays 1 and the depth is 2^-24; scaled by 16777215 that is just under 1, so
  // the step up applies. For e = 0 both sides are 0 and it does not.
  a_.OpLT(RegC(kRegScratch2, 3), Reg(kRegScratch2, 3), Reg(kRegScratch2, 2));
  a_.OpAnd(RegC(kRegScratch2, 3), Reg(kRegScratch2, 3), Src::LU(1));
  // The comparison gives all ones or zero, so after masking this adds 1 or 0 to the float's bit
  // pattern. For a non-negative float that is the next representable value up.
  a_.OpIAdd(result, result_src, Reg(kRegScratch2, 3));
}

// Has to run before the encoding loop of its caller. The write mask leaves alpha alone, and the
// saturation keeps a stored 1.0 at 1.0, so the encoder still receives pre-saturated input.
void TransferShaderGenerator::EmitStoredLinearBias(std::uint32_t reg) {
  // The guest encodes exactly and truncates, so a code's own point on the
  // curve gives that code. The host stores the nearest unorm16 step, up to
  // half a step below the point, and the float product of even an exact
  // point can land just under the code: truncating from one step higher
  // gives every code written from 8 bits back, and moves any other value
  // by less than 0.016 of a code.
  a_.OpAdd(Dest::R(reg, 0b0111), Src::R(reg), Src::LF(1.0f / 65535.0f), true);
}

// The inverse of EmitColorWords, producing what the destination target stores. It sets all four
// components of kRegResult in each case, because Generate moves the whole register to the output.
void TransferShaderGenerator::EmitUnpackColor(std::uint32_t format) {
  using Translator = DxbcShaderTranslator;
  const Src word = Reg(kRegWords, 0);
  switch (format) {
    case 0:
    case 1:
      // One instruction extracts the four bytes, red lowest: 0x80FF0040 gives red 0x40, green 0,
      // blue 0xFF and alpha 0x80.
      a_.OpUBFE(Dest::R(kRegResult), Src::LU(8), Src::LU(0, 8, 16, 24), word);
      a_.OpUToF(Dest::R(kRegResult), Src::R(kRegResult));
      a_.OpMul(Dest::R(kRegResult), Src::R(kRegResult), Src::LF(1.0f / 255.0f));
      // The word holds gamma-encoded codes while this target stores linear values, so red, green
      // and blue are decoded after normalization and alpha is kept.
      if (format == 1 && options_.gamma_render_target_as_unorm16) {
        for (std::uint32_t i = 0; i < 3; ++i) {
          Translator::PWLGammaToLinear(a_, kRegResult, i, kRegResult, i, true, kRegScratch2, 0,
                                       kRegScratch2, 1);
        }
      }
      break;
    case 2:
    case 10:
      a_.OpUBFE(Dest::R(kRegResult), Src::LU(10, 10, 10, 2), Src::LU(0, 10, 20, 30), word);
      a_.OpUToF(Dest::R(kRegResult), Src::R(kRegResult));
      a_.OpMul(Dest::R(kRegResult), Src::R(kRegResult),
               Src::LF(1.0f / 1023.0f, 1.0f / 1023.0f, 1.0f / 1023.0f, 1.0f / 3.0f));
      break;
    case 3:
    case 12:
      for (std::uint32_t i = 0; i < 3; ++i) {
        // The decoder takes the channel straight from the packed word at bit 0, 10 or 20, without
        // a separate extraction.
        Translator::Float7e3To32(a_, RegC(kRegResult, i), kRegWords, 0, 10 * i, kRegScratch2, 0,
                                 kRegScratch2, 1);
      }
      // Alpha is the topmost field, so the shift alone isolates it.
      a_.OpUShR(RegC(kRegResult, 3), word, Src::LU(30));
      a_.OpUToF(RegC(kRegResult, 3), Reg(kRegResult, 3));
      a_.OpMul(RegC(kRegResult, 3), Reg(kRegResult, 3), Src::LF(1.0f / 3.0f));
      break;
    case 4:
    case 6:
      a_.OpUBFE(Dest::R(kRegResult, 0b0011), Src::LU(16), Src::LU(0, 16, 0, 0), word);
      a_.OpMov(Dest::R(kRegResult, 0b1100), Src::LU(0));
      break;
    case 5:
    case 7:
      // The swizzle repeats each word twice, so offsets 0, 16, 0, 16 give red and green from the
      // first word, blue and alpha from the second.
      a_.OpUBFE(Dest::R(kRegResult), Src::LU(16), Src::LU(0, 16, 0, 16),
                Src::R(kRegWords, dxbc::MakeSwizzle(0, 0, 1, 1)));
      break;
    case 14:
      a_.OpMov(RegC(kRegResult, 0), word);
      a_.OpMov(Dest::R(kRegResult, 0b1110), Src::LU(0));
      break;
    case 15:
      a_.OpMov(Dest::R(kRegResult, 0b0011), Src::R(kRegWords));
      a_.OpMov(Dest::R(kRegResult, 0b1100), Src::LU(0));
      break;
    default:
      // Integer zero has the same bits as 0.0, so this suits both kinds of output.
      a_.OpMov(Dest::R(kRegResult), Src::LU(0));
      break;
  }
}

// Derives everything from the key, then emits declarations, position, loads, conversion and output
// in that order. When source and destination store values alike, the loaded value is passed on
// directly, which avoids losing precision in a round trip through guest bits.
bool TransferShaderGenerator::Generate() {
  // Cleared before the check, so a rejected key leaves the vector empty and not holding an earlier
  // shader.
  words_.clear();
  if (!IsTransferShaderKeyValid(key_)) return false;
  const TransferMode mode = key_.transfer_mode();
  const TransferModeInfo& mode_info = kTransferModes[key_.mode];
  output_ = mode_info.output;
  source_is_color_ = ModeReadsColor(mode);
  dest_is_color_ = output_ == TransferOutput::kColor;
  if (source_is_color_) GetColorFormatInfo(key_.source_format, source_color_);
  if (dest_is_color_) GetColorFormatInfo(key_.dest_format, dest_color_);
  stencil_reference_ = TransferShaderWritesStencilReference(options_, key_);
  // Taking the flags from the root signature table keeps the declared resources in step with what
  // that signature binds.
  used_ = kTransferRootSignatureParameters[GetTransferRootSignatureIndex(
      key_, options_.stencil_reference_output)];
  const std::uint32_t source_format = key_.source_format;
  const std::uint32_t dest_format = key_.dest_format;
  const bool source_64bpp = source_is_color_ && source_color_.is_64bpp;
  const bool dest_64bpp = dest_is_color_ && dest_color_.is_64bpp;
  // True when exactly one side is colour. Stencil-bit output is not colour, so it counts as the
  // depth side.
  const bool swap_halves = source_is_color_ != dest_is_color_;
  const std::uint32_t source_samples = key_.source_msaa_samples;

  DeclareAll();
  EmitDestinationPosition();

  // Loads; a 32-bit source feeding a 64-bit destination twice.
  const std::uint32_t fetches = (dest_64bpp && !source_64bpp) ? 2 : 1;
  for (std::uint32_t f = 0; f < fetches; ++f) {
    const std::uint32_t data = f ? kRegData1 : kRegData0;
    // Both passes share kRegLoad, so each location must be consumed by its loads before the next
    // pass. f is the column offset, which has an effect just for a 32-bit source and a 64-bit
    // destination.
    EmitLocate(source_samples, source_64bpp, dest_64bpp, swap_halves, AddressConstant(), f);
    if (used_ & kTransferUsedDepthSRV) {
      EmitLoad(srv_depth_id_, source_samples, RegC(data, 0), 1, dxbc::kSwizzleXXXX);
    }
    if (used_ & kTransferUsedStencilSRV) {
      // Without a stencil view the stencil is taken as 0, so the low byte of the guest word is
      // defined.
      EmitLoad(srv_stencil_id_, source_samples, RegC(data, 1), 2, dxbc::kSwizzleYYYY);
    } else if (!source_is_color_) {
      a_.OpMov(RegC(data, 1), Src::LU(0));
    }
    if (used_ & kTransferUsedColorSRV) {
      EmitLoad(srv_color_id_, source_samples, Dest::R(data), 0, dxbc::kSwizzleXYZW);
    }
  }

  // The host depth: the destination's stored copy or a render target.
  const bool depth_same_format =
      !source_is_color_ && output_ == TransferOutput::kDepth && source_format == dest_format;
  // With equal depth formats the loaded source is already the full host value, so the second depth
  // input would add nothing.
  const bool host_depth = (used_ & kTransferUsedHostDepthSRV) && !depth_same_format;
  if (host_depth) {
    if (key_.host_depth_is_dest_copy) {
      // The copy is linear: tile after tile, each with 16 scaled rows of 80 scaled samples. At
      // scale 1, tile 2, row 3, column 5 is element 2 * 1280 + 3 * 80 + 5 = 2805.
      const std::uint32_t row = 80 * scale_x();
      a_.OpIMAd(RegC(kRegLoad, 0), Reg(kRegSample, 1), Src::LU(row), Reg(kRegSample, 0));
      a_.OpIMAd(RegC(kRegLoad, 0), Reg(kRegPosition, 3), Src::LU(row * 16 * scale_y()),
                Reg(kRegLoad, 0));
      a_.OpLd(RegC(kRegData1, 0), Reg(kRegLoad, 0), 0b0001,
              Src::T(srv_host_depth_id_, 3, dxbc::kSwizzleXXXX));
    } else {
      // Both sides are 32-bit depth here, so the halves are not swapped and kRegSample.z keeps the
      // half selector of a 64-bit colour source. kRegData1 is free because a second source load
      // happens only for colour destinations.
      EmitLocate(key_.host_depth_msaa_samples, false, false, false,
                 Src::CB(cb_host_depth_address_id_, 2, 0).Select(0), 0);
      EmitLoad(srv_host_depth_id_, key_.host_depth_msaa_samples, RegC(kRegData1, 0), 3,
               dxbc::kSwizzleXXXX);
    }
  }

  // The guest words of the first (or only) sample in kRegWords.x (and y).
  auto words_of = [&](std::uint32_t data, std::uint32_t component) {
    if (source_is_color_) {
      EmitColorWords(source_format, data, component);
    } else {
      // Depth goes to the upper 24 bits and stencil stays in the low 8: depth 0x800000 with
      // stencil 0x12 gives 0x80000012.
      EmitGuestDepth(source_format, kRegWords, component, data, 0);
      a_.OpBFI(RegC(kRegWords, component), Src::LU(24), Src::LU(8), Reg(kRegWords, component),
               Reg(data, 1));
    }
  };
  auto single_word = [&] {
    words_of(kRegData0, 0);
    if (source_64bpp) {
      // EmitColorWords has filled x and y from the 64-bit sample; an odd destination column takes
      // the second word. EmitLocate set the selector under the same 64-bit to 32-bit condition.
      a_.OpMovC(RegC(kRegWords, 0), Reg(kRegSample, 2), Reg(kRegWords, 1), Reg(kRegWords, 0));
    }
  };

  switch (output_) {
    case TransferOutput::kColor: {
      const bool same_family =
          source_is_color_ && ColorFamily(source_format) == ColorFamily(dest_format);
      if (same_family) {
        a_.OpMov(Dest::R(kRegResult), Src::R(kRegData0));
        // Only one of the two formats is stored linearly under this option, so a copy between 0
        // and 1 must change the encoding. Without the option, or with equal formats, the values
        // pass unchanged.
        if (source_format != dest_format && IsGammaPair(source_format) &&
            options_.gamma_render_target_as_unorm16) {
          // Needed just when encoding from the stored linear values, and ahead of the loop that
          // overwrites them with codes.
          if (source_format == 1) EmitStoredLinearBias(kRegResult);
          for (std::uint32_t i = 0; i < 3; ++i) {
            if (dest_format == 1) {
              DxbcShaderTranslator::PWLGammaToLinear(a_, kRegResult, i, kRegResult, i, true,
                                                     kRegScratch2, 0, kRegScratch2, 1);
            } else {
              DxbcShaderTranslator::PreSaturatedLinearToPWLGamma(a_, kRegResult, i, kRegResult, i,
                                                                 kRegScratch2, 0, kRegScratch2, 1);
            }
          }
        }
      } else {
        // The even source column supplies the first word and the odd one the second. The second
        // conversion writes only kRegWords.y, so the first word survives it.
        if (dest_64bpp && !source_64bpp) {
          words_of(kRegData0, 0);
          words_of(kRegData1, 1);
        } else if (dest_64bpp) {
          // A 64-bit source fills both words by itself, and no half has to be chosen.
          words_of(kRegData0, 0);
        } else {
          single_word();
        }
        EmitUnpackColor(dest_format);
      }
      a_.OpMov(Dest::O(0), Src::R(kRegResult));
      break;
    }
    case TransferOutput::kDepth: {
      if (depth_same_format) {
        a_.OpMov(Dest::ODepth(), Reg(kRegData0, 0));
        if (stencil_reference_) a_.OpMov(Dest::OStencilRef(), Reg(kRegData0, 1));
        break;
      }
      single_word();
      // The depth field starts at bit 8 of the word, above the stencil.
      EmitHostDepth(dest_format, kRegResult, 0, kRegWords, 0, 8);
      if (host_depth) {
        // Keep the full-precision host depth where it still encodes to the
        // guest value.
        a_.OpUShR(RegC(kRegWords, 1), Reg(kRegWords, 0), Src::LU(8));
        // The host depth is encoded with the destination's own format so that the integer
        // comparison is like for like. With guest depth 0x800000, a host depth of 0.50000006 still
        // encodes to that code and is kept, while 0.25 encodes to 0x400000 and the decoded guest
        // depth is used.
        EmitGuestDepth(dest_format, kRegWords, 2, kRegData1, 0);
        a_.OpIEq(RegC(kRegWords, 2), Reg(kRegWords, 2), Reg(kRegWords, 1));
        a_.OpMovC(RegC(kRegResult, 0), Reg(kRegWords, 2), Reg(kRegData1, 0), Reg(kRegResult, 0));
      }
      a_.OpMov(Dest::ODepth(), Reg(kRegResult, 0));
      if (stencil_reference_) {
        if (source_is_color_) {
          // A colour source has no stencil view; its stencil is the low byte of the reinterpreted
          // word.
          a_.OpAnd(Dest::OStencilRef(), Reg(kRegWords, 0), Src::LU(0xFF));
        } else {
          a_.OpMov(Dest::OStencilRef(), Reg(kRegData0, 1));
        }
      }
      break;
    }
    case TransferOutput::kStencilBit: {
      if (source_is_color_) {
        single_word();
      } else {
        // Only the stencil matters here, so a depth source needs no depth conversion.
        a_.OpMov(RegC(kRegWords, 0), Reg(kRegData0, 1));
      }
      a_.OpAnd(RegC(kRegWords, 0), Reg(kRegWords, 0), Src::CB(cb_stencil_mask_id_, 0, 0).Select(0));
      a_.OpDiscard(false, Reg(kRegWords, 0));
      break;
    }
  }
  // The code and its statistics must be complete before WriteContainer copies them.
  a_.OpRet();
  WriteContainer(stencil_reference_);
  return true;
}

// Appends the reflection data for the lists built by DeclareAll. Its internal references are byte
// offsets from the start of this block, so each item is written before whatever points to it, and
// the header, which points to the tables, is filled in at the end.
void TransferShaderGenerator::WriteResourceDefinitions() {
  constexpr std::uint32_t kHeaderWords = 15;
  const std::size_t start = words_.size();
  auto offset = [&] { return std::uint32_t((words_.size() - start) * 4); };
  auto name = [&](std::string_view text) {
    const std::uint32_t at = offset();
    dxbc::AppendString(words_, text);
    return at;
  };
  auto append = [&](std::initializer_list<std::uint32_t> values) {
    words_.insert(words_.end(), values.begin(), values.end());
  };
  // Reserves the header so that the offsets taken afterwards already include its 60 bytes.
  words_.resize(start + kHeaderWords, 0);
  const std::uint32_t creator = name("Pellin");
  // One type: the scalar unsigned "dword".
  const std::uint32_t type_name = name("dword");
  const std::uint32_t type = offset();
  append({0 | (19u << 16), 1 | (1u << 16), 0, 0, 0, 0, 0, 0, type_name});
  // The name offsets are kept because the variable, the buffer and its binding entry all refer to
  // the same string.
  std::vector<std::uint32_t> cb_names;
  for (const auto& cb : constant_buffers_) cb_names.push_back(name(cb.first));
  std::vector<std::uint32_t> variables;
  for (std::size_t i = 0; i < constant_buffers_.size(); ++i) {
    variables.push_back(offset());
    // 4 bytes at 0, used; no texture or sampler slots.
    append({cb_names[i], 0, 4, 2, type, 0, 0xFFFFFFFFu, 0, 0xFFFFFFFFu, 0});
  }
  const std::uint32_t cbuffers = offset();
  for (std::size_t i = 0; i < constant_buffers_.size(); ++i) {
    // The buffer is described as 16 bytes, one whole constant register, though its single variable
    // takes 4.
    append({cb_names[i], 1, variables[i], 16, 0, 0});
  }
  std::vector<std::uint32_t> binding_names;
  for (const Binding& binding : bindings_) binding_names.push_back(name(binding.name));
  const std::uint32_t bindings = offset();
  for (std::size_t i = 0; i < bindings_.size(); ++i) {
    const Binding& b = bindings_[i];
    std::uint32_t dimension = 4;
    if (b.dimension == dxbc::ResourceDimension::kBuffer) {
      dimension = 1;
    } else if (b.dimension == dxbc::ResourceDimension::kTexture2DMS) {
      dimension = 6;
    }
    // The component count is stored as count minus one, shifted by two: 4 components give 12 and 1
    // gives 0. The last value is the list index, the same id DeclareAll put in the declaration.
    append({binding_names[i], 2, std::uint32_t(b.return_type), dimension, 0xFFFFFFFFu,
            b.register_index, 1, (std::clamp(b.components, 1u, 4u) - 1) << 2, 0, std::uint32_t(i)});
  }
  // Constant buffers follow the textures in one shared table, but their ids start again at 0,
  // matching the separate numbering in DeclareAll.
  for (std::size_t i = 0; i < constant_buffers_.size(); ++i) {
    append({cb_names[i], 0, 0, 0, 0, constant_buffers_[i].second, 1, 1, 0, std::uint32_t(i)});
  }
  const std::uint32_t header[kHeaderWords] = {
      std::uint32_t(constant_buffers_.size()),
      cbuffers,
      std::uint32_t(bindings_.size() + constant_buffers_.size()),
      bindings,
      0xFFFF0501u,
      0x2500,
      creator,
      0x25441313,
      kHeaderWords * 4,
      6 * 4,
      10 * 4,
      10 * 4,
      9 * 4,
      12,
      0};
  // The header is placed through the saved index, since the appends may have reallocated the
  // vector and a pointer taken earlier would dangle.
  std::copy(std::begin(header), std::end(header), words_.begin() + std::ptrdiff_t(start));
}

// Assembles the container around the finished code. The signatures written here repeat the inputs
// and outputs chosen in DeclareAll, so a change to one has to be made in the other.
void TransferShaderGenerator::WriteContainer(bool stencil_reference) {
  using SV = dxbc::SignatureSystemValue;
  using CT = dxbc::SignatureComponentType;
  // The chunk count is given up front and must equal the number of chunks written below: five,
  // plus the feature chunk when the stencil reference is exported.
  dxbc::ContainerWriter writer(words_, stencil_reference ? 6 : 5);
  writer.BeginChunk(dxbc::kChunkRDEF);
  WriteResourceDefinitions();
  writer.EndChunk();

  // The position has four components, but the shader reads just x and y, as the second mask says.
  std::vector<dxbc::SignatureElement> inputs = {
      {"SV_Position", 0, SV::kPosition, CT::kFloat32, 0, 0b1111, 0b0011}};
  if (key_.dest_msaa_samples != k1X) {
    inputs.push_back({"SV_SampleIndex", 0, SV::kSampleIndex, CT::kUInt32, 1, 0b0001, 0b0001});
  }
  writer.BeginChunk(dxbc::kChunkISGN);
  dxbc::WriteSignature(words_, inputs);
  writer.EndChunk();

  // Stays empty for stencil-bit output, which still gets an output signature chunk.
  std::vector<dxbc::SignatureElement> outputs;
  if (output_ == TransferOutput::kColor) {
    outputs.push_back({"SV_Target", 0, SV::kUndefined,
                       dest_color_.integer ? CT::kUInt32 : CT::kFloat32, 0, 0b1111, 0});
  } else if (output_ == TransferOutput::kDepth) {
    outputs.push_back(
        {"SV_Depth", 0, SV::kUndefined, CT::kFloat32, dxbc::kSignatureNoRegister, 0b0001, 0b1110});
    if (stencil_reference) {
      outputs.push_back({"SV_StencilRef", 0, SV::kUndefined, CT::kUInt32,
                         dxbc::kSignatureNoRegister, 0b0001, 0b1110});
    }
  }
  writer.BeginChunk(dxbc::kChunkOSGN);
  dxbc::WriteSignature(words_, outputs);
  writer.EndChunk();

  writer.BeginChunk(dxbc::kChunkSHEX);
  words_.push_back(dxbc::VersionToken(dxbc::ProgramType::kPixel));
  // The length is in words and counts the version and length words themselves, hence the 2.
  words_.push_back(std::uint32_t(2 + code_.size()));
  words_.insert(words_.end(), code_.begin(), code_.end());
  writer.EndChunk();

  // Exporting the stencil reference is an optional hardware feature, so the container has to
  // announce it; other shaders omit the chunk.
  if (stencil_reference) {
    writer.BeginChunk(dxbc::kChunkSFI0);
    words_.push_back(0x200);
    words_.push_back(0);
    writer.EndChunk();
  }

  writer.BeginChunk(dxbc::kChunkSTAT);
  dxbc::AppendStatistics(words_, stat_);
  writer.EndChunk();
  writer.Finish();
}

}  // namespace

std::uint32_t GetTransferRootSignatureIndex(TransferShaderKey key, bool stencil_reference_output) {
  const TransferModeInfo& info = kTransferModes[key.mode];
  return stencil_reference_output ? info.root_signature_with_stencil_ref
                                  : info.root_signature_no_stencil_ref;
}

// Accepts only keys that Generate can handle. Formats are checked by role: colour sides against
// the colour table, depth and stencil sides against the two depth formats 0 and 1.
bool IsTransferShaderKeyValid(TransferShaderKey key) {
  if (key.key >> 18) return false;
  if (key.dest_msaa_samples > k4X || key.source_msaa_samples > k4X ||
      key.host_depth_msaa_samples > k4X) {
    return false;
  }
  const TransferMode mode = key.transfer_mode();
  const TransferOutput output = kTransferModes[key.mode].output;
  ColorFormatInfo info;
  if (ModeReadsColor(mode) ? !GetColorFormatInfo(key.source_format, info) : key.source_format > 1) {
    return false;
  }
  if (output == TransferOutput::kColor ? !GetColorFormatInfo(key.dest_format, info)
                                       : key.dest_format > 1) {
    return false;
  }
  const bool host_depth_mode =
      mode == TransferMode::kColorHostDepthToDepth || mode == TransferMode::kDepthHostDepthToDepth;
  // Fields without meaning in a mode must be zero, so keys differing only in unused host depth
  // bits are not both accepted.
  if (!host_depth_mode && (key.host_depth_is_dest_copy || key.host_depth_msaa_samples)) {
    return false;
  }
  // The destination's own copy has no sample count of its own.
  if (key.host_depth_is_dest_copy && key.host_depth_msaa_samples) return false;
  return true;
}

bool TransferShaderWritesStencilReference(const TransferShaderOptions& options,
                                          TransferShaderKey key) {
  // The option alone is not enough: stencil-bit output works by discarding and writes no
  // reference.
  return options.stencil_reference_output &&
         kTransferModes[key.mode].output == TransferOutput::kDepth;
}

// Returns false with words empty if the key is invalid; otherwise words holds the complete
// container, replacing its earlier contents.
bool BuildTransferPixelShader(const TransferShaderOptions& options, TransferShaderKey key,
                              std::vector<std::uint32_t>& words) {
  TransferShaderGenerator generator(options, key, words);
  return generator.Generate();
}

// Gives on the CPU the same host depth that EmitHostDepth produces for format 0, so the two must
// change together. Bits above the low 24 are ignored; 0 maps to 0.0 and 0xFFFFFF to 1.0.
float Unorm24ToHostDepth(std::uint32_t depth24) {
  depth24 &= 0xFFFFFF;
  // The shader's single-precision steps: e * 2^-24 and the final scaling
  // are exact, so the only rounding is that of the sum; then the same step
  // up where the single-precision d * 16777215 is below e.
  const float e = float(depth24);
  const float sum = e + e * 0x1p-24f;
  const float d = sum * 0x1p-24f;
  const float scaled = d * 16777215.0f;
  // Adding 1 to the bit pattern moves a positive float to the next one up. For depth24 = 1 the
  // value 2^-24 scales to just under 1 and is stepped.
  return scaled < e ? std::bit_cast<float>(std::bit_cast<std::uint32_t>(d) + 1) : d;
}

}  // namespace qel::graphics::d3d12
