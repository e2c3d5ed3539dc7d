// The resolve copy and EDRAM clear compute shaders, assembled token by token.
//
// EDRAM addressing (sx, sy the draw resolution scale, 1 x 1 unscaled): tiles
// of 80 sx (32bpp) or 40 sx (64bpp) by 16 sy samples, 1280 sx sy words each,
// from the render target's base tile, p tiles a row; depth keeps the halves
// of every tile row exchanged; word addresses wrap at 2048 tiles. Multisampled
// surfaces are a larger grid of samples: (x, 2y + row) with two samples,
// (2x + column, 2y + row) with four.

#include "d3d12_resolve_shaders.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <tuple>

namespace qel::tools::d3d12 {

namespace {

using dxbc::Dest;
using dxbc::Src;

constexpr uint32_t kSwizzleYXWZ = dxbc::MakeSwizzle(1, 0, 3, 2);

// One component of a temporary register.
struct Scalar {
  uint32_t reg = 0;
  uint32_t comp = 0;
  Dest d() const { return Dest::R(reg, 1u << comp); }
  Src s() const { return Src::R(reg, dxbc::MakeSwizzle(comp, comp, comp, comp)); }
};

Src LU(uint32_t value) { return Src::LU(value); }
Src LI(int32_t value) { return Src::LI(value); }
Src LF(float value) { return Src::LF(value); }

// A program under construction: temporaries are handed out and never
// reused (the host's compiler allocates registers anyway), and the count is
// declared once the body is known.
class Program {
 public:
  explicit Program(ShaderParts& parts) : a(parts.code, parts.stat), parts_(parts) {
    DeclareResources(a, parts_);
    a.OpDclInput(Dest::VThreadID(0b0011));
    temps_position_ = a.OpDclTemps(0);
  }

  Scalar New() {
    uint32_t n = count_++;
    return {n / 4, n % 4};
  }
  // A whole register, for vectors.
  uint32_t NewVector() {
    count_ = (count_ + 3) & ~3u;
    uint32_t reg = count_ / 4;
    count_ += 4;
    return reg;
  }
  void Finish() {
    a.OpRet();
    parts_.code[temps_position_] = (count_ + 3) / 4;
  }

  // Shorthands that allocate their result.
  template <auto Op, typename... Args> Scalar Emit(const Args&... args) {
    Scalar r = New();
    (a.*Op)(r.d(), args...);
    return r;
  }
  Scalar UBFE(uint32_t width, uint32_t offset, const Src& src) {
    return Emit<&dxbc::Assembler::OpUBFE>(LU(width), LU(offset), src);
  }
  Scalar IMul(const Src& x, const Src& y) { return Emit<&dxbc::Assembler::OpIMAd>(x, y, LU(0)); }
  Scalar IMAd(const Src& x, const Src& y, const Src& z) {
    return Emit<&dxbc::Assembler::OpIMAd>(x, y, z);
  }
  Scalar IAdd(const Src& x, const Src& y) { return Emit<&dxbc::Assembler::OpIAdd>(x, y); }
  Scalar IShL(const Src& x, const Src& y) { return Emit<&dxbc::Assembler::OpIShL>(x, y); }
  Scalar UShR(const Src& x, const Src& y) { return Emit<&dxbc::Assembler::OpUShR>(x, y); }
  Scalar And(const Src& x, const Src& y) { return Emit<&dxbc::Assembler::OpAnd>(x, y); }
  Scalar Or(const Src& x, const Src& y) { return Emit<&dxbc::Assembler::OpOr>(x, y); }
  Scalar MovC(const Src& test, const Src& nonzero, const Src& zero) {
    Scalar r = New();
    a.OpMovC(r.d(), test, nonzero, zero);
    return r;
  }
  Scalar INE(const Src& x, const Src& y) { return Emit<&dxbc::Assembler::OpINE>(x, y); }
  Scalar IEq(const Src& x, const Src& y) { return Emit<&dxbc::Assembler::OpIEq>(x, y); }
  Scalar ULT(const Src& x, const Src& y) { return Emit<&dxbc::Assembler::OpULT>(x, y); }
  Scalar UGE(const Src& x, const Src& y) { return Emit<&dxbc::Assembler::OpUGE>(x, y); }
  // Quotient and remainder.
  std::array<Scalar, 2> UDiv(const Src& x, const Src& y) {
    Scalar q = New(), m = New();
    a.OpUDiv(q.d(), m.d(), x, y);
    return {q, m};
  }

  dxbc::Assembler a;

 private:
  ShaderParts& parts_;
  uint32_t count_ = 0;
  uint32_t temps_position_ = 0;
};

Src ConstantComponent(uint32_t vector, uint32_t comp) {
  return Src::CB(0, 0, vector, dxbc::MakeSwizzle(comp, comp, comp, comp));
}

Src ThreadX() { return Src::VThreadID(dxbc::kSwizzleXXXX); }
Src ThreadY() { return Src::VThreadID(dxbc::kSwizzleYYYY); }

// The fields of `pl_resolve_edram_info` the shaders read, and the sample
// grid shifts of its sample count.
struct EdramInfo {
  Scalar pitch;
  Scalar msaa;
  Scalar is_depth;
  Scalar base;
  Scalar format;
  // One grid column more per pixel with 4 samples, one row more with 2 or 4.
  Scalar msaa_x_shift;
  Scalar msaa_y_shift;
};

EdramInfo DecodeEdramInfo(Program& p, const Src& info) {
  EdramInfo f;
  f.pitch = p.UBFE(10, 0, info);
  f.msaa = p.UBFE(2, 10, info);
  f.is_depth = p.UBFE(1, 12, info);
  f.base = p.UBFE(11, 13, info);
  f.format = p.UBFE(4, 24, info);
  f.msaa_x_shift = p.UGE(f.msaa.s(), LU(2));
  p.a.OpAnd(f.msaa_x_shift.d(), f.msaa_x_shift.s(), LU(1));
  f.msaa_y_shift = p.New();
  p.a.OpUMin(f.msaa_y_shift.d(), f.msaa.s(), LU(1));
  return f;
}

// The draw resolution scale: from `pl_resolve_coordinate_info` in the
// scaled forms, 1 x 1 otherwise.
struct Scale {
  Src x = LU(1);
  Src y = LU(1);
};

Scale DecodeScale(Program& p, const Src& coordinate_info, bool scaled) {
  Scale scale;
  if (scaled) {
    scale.x = p.UBFE(3, 16, coordinate_info).s();
    scale.y = p.UBFE(3, 19, coordinate_info).s();
  }
  return scale;
}

// The word address of sample (x, y) of the grid, wrapped to the buffer;
// with `exchange` nonzero the halves of the tile row are exchanged.
// With `dynamic_64bpp` (0 or 1) given, the sample size comes from it
// instead of from is_64bpp.
Scalar EdramWordAddress(Program& p, const Src& x, const Src& y, const EdramInfo& info,
                        const Scale& scale, bool is_64bpp, const Src* exchange,
                        const Src* dynamic_64bpp = nullptr) {
  Scalar tile_width = p.IMul(scale.x, LU(is_64bpp ? 40 : 80));
  if (dynamic_64bpp) p.a.OpUShR(tile_width.d(), tile_width.s(), *dynamic_64bpp);
  Scalar tile_height = p.IShL(scale.y, LU(4));
  auto [tile_x, column] = p.UDiv(x, tile_width.s());
  auto [tile_y, row] = p.UDiv(y, tile_height.s());
  if (exchange) {
    Scalar half = p.UShR(tile_width.s(), LU(1));
    Scalar low_half = p.ULT(column.s(), half.s());
    Scalar up = p.IAdd(column.s(), half.s());
    Scalar down = p.IAdd(column.s(), -half.s());
    Scalar exchanged = p.MovC(low_half.s(), up.s(), down.s());
    p.a.OpMovC(column.d(), *exchange, exchanged.s(), column.s());
  }
  Scalar within = p.IMAd(row.s(), tile_width.s(), column.s());
  if (is_64bpp) p.a.OpIShL(within.d(), within.s(), LU(1));
  if (dynamic_64bpp) p.a.OpIShL(within.d(), within.s(), *dynamic_64bpp);
  Scalar tile = p.IMAd(tile_y.s(), info.pitch.s(), tile_x.s());
  p.a.OpIAdd(tile.d(), tile.s(), info.base.s());
  Scalar tile_words = p.IMul(scale.x, scale.y);
  p.a.OpIMAd(tile_words.d(), tile_words.s(), LU(1280), LU(0));
  Scalar word = p.IMAd(tile.s(), tile_words.s(), within.s());
  Scalar buffer_words = p.IShL(tile_words.s(), LU(11));
  Scalar wrapped = p.New();
  p.a.OpUDiv(Dest::Null(), wrapped.d(), word.s(), buffer_words.s());
  return wrapped;
}

ResourceBinding UintBufferView(const char* name, BindingClass binding_class,
                               uint32_t component_count) {
  return {.name = name,
          .binding_class = binding_class,
          .dimension = dxbc::ResourceDimension::kBuffer,
          .return_type = dxbc::ResourceReturnType::kUInt,
          .component_count = component_count};
}

// The EDRAM clears: each thread fills 8 samples of one sample row of the
// rectangle with the first clear word (32bpp) or with the pair of words
// (64bpp).
std::vector<uint32_t> ClearShader(bool is_64bpp, bool scaled) {
  ShaderParts parts;
  parts.type = dxbc::ProgramType::kCompute;
  parts.thread_group = {8, 8, 1};
  parts.constant_buffers = {{"pl_resolve_clear_constants",
                             0,
                             0,
                             {{"pl_resolve_clear_value", 0, "uint2"},
                              {"pl_resolve_edram_info", 8, "uint"},
                              {"pl_resolve_coordinate_info", 12, "uint"}}}};
  parts.bindings = {UintBufferView("pl_resolve_edram", BindingClass::kUnorderedAccess, 4)};
  Program p(parts);
  const Src edram_info = ConstantComponent(0, 2), coordinate_info = ConstantComponent(0, 3);
  EdramInfo info = DecodeEdramInfo(p, edram_info);
  Scale scale = DecodeScale(p, coordinate_info, scaled);

  // Threads past the width (in 8-sample runs) write nothing.
  Scalar width = p.UBFE(11, 5, coordinate_info);
  Scalar limit = p.IMul(width.s(), scale.x);
  p.a.OpIShL(limit.d(), limit.s(), info.msaa_x_shift.s());
  Scalar outside = p.UGE(ThreadX(), limit.s());
  p.a.OpRetC(true, outside.s());

  Scalar offset_x = p.UBFE(4, 0, coordinate_info);
  p.a.OpIMAd(offset_x.d(), offset_x.s(), scale.x, LU(0));
  p.a.OpIShL(offset_x.d(), offset_x.s(), LU(3));
  p.a.OpIShL(offset_x.d(), offset_x.s(), info.msaa_x_shift.s());
  Scalar x = p.IMAd(ThreadX(), LU(8), offset_x.s());
  Scalar offset_y = p.UBFE(1, 4, coordinate_info);
  p.a.OpIMAd(offset_y.d(), offset_y.s(), scale.y, LU(0));
  p.a.OpIShL(offset_y.d(), offset_y.s(), LU(3));
  p.a.OpIShL(offset_y.d(), offset_y.s(), info.msaa_y_shift.s());
  Scalar y = p.IAdd(ThreadY(), offset_y.s());

  const Src exchange = info.is_depth.s();
  Scalar word =
      EdramWordAddress(p, x.s(), y.s(), info, scale, is_64bpp, is_64bpp ? nullptr : &exchange);
  // The run starts at a multiple of 8 (32bpp) or 16 (64bpp) words, so it
  // is whole 16-byte elements and never crosses the end of the buffer.
  Scalar element = p.UShR(word.s(), LU(2));
  const Src value = is_64bpp ? Src::CB(0, 0, 0, dxbc::MakeSwizzle(0, 1, 0, 1))
                             : Src::CB(0, 0, 0, dxbc::kSwizzleXXXX);
  for (uint32_t i = 0; i < (is_64bpp ? 4u : 2u); ++i) {
    if (i) p.a.OpIAdd(element.d(), element.s(), LU(1));
    p.a.OpStoreUAVTyped(Dest::U(0, 0), element.s(), 1, value);
  }
  p.Finish();
  return BuildContainer(parts);
}

// --- Copies -----------------------------------------------------------------

enum class CopyShader : uint32_t {
  kFast32bpp1x2xMSAA,
  kFast32bpp4xMSAA,
  kFast64bpp1x2xMSAA,
  kFast64bpp4xMSAA,
  kFull8bpp,
  kFull16bpp,
  kFull32bpp,
  kFull64bpp,
  kFull128bpp,
};

struct CopyShaderTraits {
  const char* name;
  // Pixels a thread copies.
  uint32_t run;
  // Components of the EDRAM view (t0; the full copies read it raw) and of
  // the destination view (u0).
  uint32_t source_components;
  uint32_t dest_components;
};

constexpr CopyShaderTraits kCopyShaders[] = {
    {"resolve_fast_32bpp_1x2xmsaa", 8, 4, 4}, {"resolve_fast_32bpp_4xmsaa", 8, 4, 4},
    {"resolve_fast_64bpp_1x2xmsaa", 4, 4, 4}, {"resolve_fast_64bpp_4xmsaa", 4, 2, 4},
    {"resolve_full_8bpp", 8, 1, 2},           {"resolve_full_16bpp", 4, 1, 2},
    {"resolve_full_32bpp", 4, 1, 4},          {"resolve_full_64bpp", 4, 1, 4},
    {"resolve_full_128bpp", 2, 1, 4},
};

// What every copy decodes from its constants before its own work.
struct CopySetup {
  EdramInfo info;
  Scale scale;
  Src dest_info;
  Src dest_coordinate_info;
  // The run's first pixel in the rectangle, the row read from EDRAM.
  Scalar x;
  Scalar y;
  Scalar row_read;
  // The chosen sample s0 (0 to 3) of the sanitized select.
  Scalar select;
  Scalar sample;
  // The fill: how many first pixels of this run repeat pixel `fill_count`
  // (0 but in the first run of a row of a scaled copy with the fill on).
  Scalar fill_count;
  // The rectangle's offsets in EDRAM, in pixels at scale.
  Scalar edram_offset_x;
  Scalar edram_offset_y;
};

CopySetup BeginCopy(Program& p, uint32_t run, bool scaled) {
  CopySetup c;
  const Src edram_info = ConstantComponent(0, 0), coordinate_info = ConstantComponent(0, 1);
  c.dest_info = ConstantComponent(0, 2);
  c.dest_coordinate_info = ConstantComponent(0, 3);
  c.info = DecodeEdramInfo(p, edram_info);
  c.scale = DecodeScale(p, coordinate_info, scaled);

  c.x = p.IMul(ThreadX(), LU(run));
  Scalar width = p.UBFE(11, 5, coordinate_info);
  Scalar limit = p.IMul(width.s(), c.scale.x);
  p.a.OpIShL(limit.d(), limit.s(), LU(3));
  Scalar outside = p.UGE(c.x.s(), limit.s());
  p.a.OpRetC(true, outside.s());
  c.y = p.New();
  p.a.OpMov(c.y.d(), ThreadY());

  c.fill_count = p.New();
  c.row_read = p.New();
  if (scaled) {
    // Half-pixel-offset fill: rows above sy / 2 read row sy / 2, and the
    // first sx / 2 pixels of a row repeat pixel sx / 2.
    Scalar fill = p.UBFE(1, 29, edram_info);
    Scalar half_y = p.UShR(c.scale.y, LU(1));
    Scalar clamped = p.New();
    p.a.OpUMax(clamped.d(), c.y.s(), half_y.s());
    p.a.OpMovC(c.row_read.d(), fill.s(), clamped.s(), c.y.s());
    Scalar first_run = p.IEq(c.x.s(), LU(0));
    p.a.OpAnd(fill.d(), fill.s(), first_run.s());
    Scalar half_x = p.UShR(c.scale.x, LU(1));
    p.a.OpMovC(c.fill_count.d(), fill.s(), half_x.s(), LU(0));
  } else {
    p.a.OpMov(c.row_read.d(), c.y.s());
    p.a.OpMov(c.fill_count.d(), LU(0));
  }

  // s0: the select when 0 to 3, 2 for 5, else 0.
  c.select = p.UBFE(3, 28, c.dest_coordinate_info);
  Scalar is_5 = p.IEq(c.select.s(), LU(5));
  p.a.OpAnd(is_5.d(), is_5.s(), LU(2));
  Scalar single = p.ULT(c.select.s(), LU(4));
  c.sample = p.MovC(single.s(), c.select.s(), is_5.s());

  c.edram_offset_x = p.UBFE(4, 0, coordinate_info);
  p.a.OpIMAd(c.edram_offset_x.d(), c.edram_offset_x.s(), c.scale.x, LU(0));
  p.a.OpIShL(c.edram_offset_x.d(), c.edram_offset_x.s(), LU(3));
  c.edram_offset_y = p.UBFE(1, 4, coordinate_info);
  p.a.OpIMAd(c.edram_offset_y.d(), c.edram_offset_y.s(), c.scale.y, LU(0));
  p.a.OpIShL(c.edram_offset_y.d(), c.edram_offset_y.s(), LU(3));
  return c;
}

// The grid row of the chosen sample of the row read: ((row read + offset)
// << y shift) + the sample's row.
Scalar SourceGridRow(Program& p, const CopySetup& c, const Src& y_shift) {
  Scalar row = p.IAdd(c.row_read.s(), c.edram_offset_y.s());
  p.a.OpIShL(row.d(), row.s(), y_shift);
  Scalar sample_row = p.And(c.sample.s(), LU(1));
  p.a.OpIAdd(row.d(), row.s(), sample_row.s());
  return row;
}

// The guest's tiled offset of texel (x, y) (and slice z for 3D textures) of
// a texture of 2^bpb_log2 bytes per texel, pitch_div_32 and height_div_32
// macro tiles across and down.
Scalar TiledOffset(Program& p, const Src& x, const Src& y, const Src& dest_info,
                   const Src& dest_coordinate_info, uint32_t bpb_log2) {
  Scalar result = p.New();
  Scalar pitch_tiles = p.UBFE(10, 0, dest_coordinate_info);
  Scalar is_3d = p.UBFE(1, 3, dest_info);
  // Spreads the offset over the banks and pipes: ((offset & ~0x1FF) << 3)
  // | ((offset & 0x1C0) << 2) | (bank & 1) << 11 | (((x >> 3) + 2 * pipe)
  // & 3) << 6 | (offset & 0x3F).
  auto finish = [&](const Scalar& offset, const Scalar& bank_bit, const Scalar& pipe_bit) {
    Scalar high = p.And(offset.s(), LU(~0x1FFu));
    p.a.OpIShL(high.d(), high.s(), LU(3));
    Scalar middle = p.And(offset.s(), LU(0x1C0));
    p.a.OpIShL(middle.d(), middle.s(), LU(2));
    p.a.OpOr(high.d(), high.s(), middle.s());
    Scalar bank = p.And(bank_bit.s(), LU(1));
    p.a.OpIShL(bank.d(), bank.s(), LU(11));
    p.a.OpOr(high.d(), high.s(), bank.s());
    Scalar pipe = p.UShR(x, LU(3));
    p.a.OpIMAd(pipe.d(), pipe_bit.s(), LU(2), pipe.s());
    p.a.OpAnd(pipe.d(), pipe.s(), LU(3));
    p.a.OpIShL(pipe.d(), pipe.s(), LU(6));
    p.a.OpOr(high.d(), high.s(), pipe.s());
    Scalar low = p.And(offset.s(), LU(0x3F));
    p.a.OpOr(result.d(), high.s(), low.s());
  };
  Scalar x_low = p.And(x, LU(7));
  Scalar y_odd = p.And(y, LU(1));
  p.a.OpIShL(y_odd.d(), y_odd.s(), LU(4));
  p.a.OpIf(true, is_3d.s());
  {
    Scalar z = p.UBFE(3, 4, dest_info);
    Scalar height_tiles = p.UBFE(10, 10, dest_coordinate_info);
    Scalar slab = p.UShR(z.s(), LU(2));
    // ((2 * height_tiles * slab + (y >> 4)) * pitch_tiles + (x >> 5)).
    Scalar macro = p.IMul(height_tiles.s(), slab.s());
    Scalar y_16 = p.UShR(y, LU(4));
    p.a.OpIMAd(macro.d(), macro.s(), LU(2), y_16.s());
    Scalar x_32 = p.UShR(x, LU(5));
    p.a.OpIMAd(macro.d(), macro.s(), pitch_tiles.s(), x_32.s());
    p.a.OpIShL(macro.d(), macro.s(), LU(bpb_log2 + 6));
    p.a.OpAnd(macro.d(), macro.s(), LU(0x0FFFFFFF));
    Scalar micro = p.UBFE(2, 1, y);
    p.a.OpIMAd(micro.d(), micro.s(), LU(8), x_low.s());
    p.a.OpIShL(micro.d(), micro.s(), LU(bpb_log2));
    // (macro << 2) + ((micro & ~15) << 1) + (micro & 15) + ((y & 1) << 4)
    // + ((z & 3) << (bpb_log2 + 6)).
    Scalar offset = p.And(micro.s(), LU(~15u));
    p.a.OpIShL(offset.d(), offset.s(), LU(1));
    p.a.OpIMAd(offset.d(), macro.s(), LU(4), offset.s());
    Scalar micro_low = p.And(micro.s(), LU(15));
    p.a.OpIAdd(offset.d(), offset.s(), micro_low.s());
    p.a.OpIAdd(offset.d(), offset.s(), y_odd.s());
    Scalar slice = p.And(z.s(), LU(3));
    p.a.OpIShL(slice.d(), slice.s(), LU(bpb_log2 + 6));
    p.a.OpIAdd(offset.d(), offset.s(), slice.s());
    Scalar s = p.UShR(y, LU(3));
    p.a.OpIAdd(s.d(), s.s(), slab.s());
    // Bank and pipe both follow the slab-shifted row of 8.
    finish(offset, s, s);
  }
  p.a.OpElse();
  {
    Scalar y_32 = p.UShR(y, LU(5));
    Scalar x_32 = p.UShR(x, LU(5));
    Scalar macro = p.IMAd(pitch_tiles.s(), y_32.s(), x_32.s());
    p.a.OpIShL(macro.d(), macro.s(), LU(bpb_log2 + 7));
    Scalar micro = p.UBFE(3, 1, y);
    p.a.OpIMAd(micro.d(), micro.s(), LU(8), x_low.s());
    p.a.OpIShL(micro.d(), micro.s(), LU(bpb_log2));
    Scalar offset = p.And(micro.s(), LU(~15u));
    p.a.OpIShL(offset.d(), offset.s(), LU(1));
    Scalar micro_low = p.And(micro.s(), LU(15));
    p.a.OpIAdd(offset.d(), offset.s(), micro_low.s());
    p.a.OpIAdd(offset.d(), offset.s(), y_odd.s());
    p.a.OpIAdd(offset.d(), offset.s(), macro.s());
    // The bank follows the row of 16, the pipe the row of 8.
    Scalar bank = p.UBFE(1, 4, y);
    Scalar pipe = p.UBFE(1, 3, y);
    finish(offset, bank, pipe);
  }
  p.a.OpEndIf();
  return result;
}

// The destination byte address of the run of texels starting at host texel
// (x, y), 2^bpb_log2 bytes a texel: unscaled, the destination base plus the
// tiled offset; scaled, its place in the scaled layout: the guest's 16-byte
// group at G becomes sx * sy groups from G * sx * sy, host group (rx, ry) at
// + (rx * sy + ry) * 16, each holding the host texels of one of the guest
// group's runs of n texels (16 bytes, or 8 texels at 8bpp, whose groups
// hold runs of two rows) repeated sx times across and sy times down.
Scalar DestGroupAddress(Program& p, const CopySetup& c, const Src& x, const Src& y,
                        uint32_t bpb_log2, bool scaled) {
  if (!scaled) {
    Scalar offset = TiledOffset(p, x, y, c.dest_info, c.dest_coordinate_info, bpb_log2);
    p.a.OpIAdd(offset.d(), offset.s(), ConstantComponent(1, 0));
    return offset;
  }
  const uint32_t texels_log2 = std::min(4 - bpb_log2, 3u);
  Scalar run = p.UShR(x, LU(texels_log2));
  auto [guest_run_x, rx] = p.UDiv(run.s(), c.scale.x);
  auto [guest_y, ry] = p.UDiv(y, c.scale.y);
  Scalar guest_x = p.IShL(guest_run_x.s(), LU(texels_log2));
  Scalar offset =
      TiledOffset(p, guest_x.s(), guest_y.s(), c.dest_info, c.dest_coordinate_info, bpb_log2);
  Scalar area = p.IMul(c.scale.x, c.scale.y);
  Scalar host_group = p.IMAd(rx.s(), c.scale.y, ry.s());
  p.a.OpIShL(host_group.d(), host_group.s(), LU(4));
  Scalar group = p.And(offset.s(), LU(~15u));
  Scalar address = p.IMAd(group.s(), area.s(), host_group.s());
  Scalar in_group = p.And(offset.s(), LU(15));
  p.a.OpIAdd(address.d(), address.s(), in_group.s());
  Scalar within = p.And(x, LU((1u << texels_log2) - 1));
  p.a.OpIShL(within.d(), within.s(), LU(bpb_log2));
  p.a.OpIAdd(address.d(), address.s(), within.s());
  return address;
}

// Byte order of the words of register `value` (all four) by the
// destination info's endianness, for texels of 2^bpb_log2 bytes (0 to 4;
// at 3 the register holds two texels, low word first).
void SwapDestWords(Program& p, uint32_t value, const Src& dest_info, uint32_t bpb_log2) {
  if (bpb_log2 == 0) return;
  Scalar endian = p.UBFE(3, 0, dest_info);
  const Src v = Src::R(value);
  // Bytes within 16-bit halves.
  uint32_t in_16 = p.NewVector(), in_32 = p.NewVector(), halves = p.NewVector();
  uint32_t t = p.NewVector();
  p.a.OpAnd(Dest::R(in_16), v, LU(0x00FF00FF));
  p.a.OpIShL(Dest::R(in_16), Src::R(in_16), LU(8));
  p.a.OpUShR(Dest::R(t), v, LU(8));
  p.a.OpAnd(Dest::R(t), Src::R(t), LU(0x00FF00FF));
  p.a.OpOr(Dest::R(in_16), Src::R(in_16), Src::R(t));
  // All four bytes: the halves of the half-swapped words exchanged.
  p.a.OpUShR(Dest::R(t), Src::R(in_16), LU(16));
  p.a.OpBFI(Dest::R(in_32), LU(16), LU(16), Src::R(in_16), Src::R(t));
  // The halves alone.
  p.a.OpUShR(Dest::R(t), v, LU(16));
  p.a.OpBFI(Dest::R(halves), LU(16), LU(16), v, Src::R(t));

  Scalar is_1 = p.IEq(endian.s(), LU(1));
  Scalar is_2 = p.IEq(endian.s(), LU(2));
  Scalar is_3 = p.IEq(endian.s(), LU(3));
  p.a.OpMovC(Dest::R(value), is_1.s(), Src::R(in_16), v);
  if (bpb_log2 == 1) return;
  p.a.OpMovC(Dest::R(value), is_2.s(), Src::R(in_32), v);
  p.a.OpMovC(Dest::R(value), is_3.s(), Src::R(halves), v);
  if (bpb_log2 >= 3) {
    // 4: the two words of each texel (or pair) exchanged, and all bytes
    // reversed.
    Scalar is_4 = p.IEq(endian.s(), LU(4));
    p.a.OpMovC(Dest::R(value), is_4.s(), Src::R(in_32, kSwizzleYXWZ), v);
  }
  if (bpb_log2 == 4) {
    // 5: the four words reversed, and all bytes.
    Scalar is_5 = p.IEq(endian.s(), LU(5));
    p.a.OpMovC(Dest::R(value), is_5.s(), Src::R(in_32, dxbc::MakeSwizzle(3, 2, 1, 0)), v);
  }
}

// The fast copies keep the stored bits; red and blue are exchanged for the
// 8:8:8:8, 10:10:10:2 and 16:16:16:16 colour formats when the destination
// asks for it.
void ExchangeRedBlue(Program& p, const CopySetup& c, uint32_t value, bool is_64bpp) {
  Scalar exchange = p.UBFE(1, 24, c.dest_info);
  Scalar colour = p.IEq(c.info.is_depth.s(), LU(0));
  p.a.OpAnd(exchange.d(), exchange.s(), colour.s());
  const Src v = Src::R(value);
  uint32_t t = p.NewVector(), u = p.NewVector();
  if (is_64bpp) {
    // k_16_16_16_16 (5) and k_16_16_16_16_FLOAT (7): the low halves of the
    // two words of each sample.
    Scalar format_5 = p.IEq(c.info.format.s(), LU(5));
    Scalar format_7 = p.IEq(c.info.format.s(), LU(7));
    p.a.OpOr(format_5.d(), format_5.s(), format_7.s());
    p.a.OpAnd(exchange.d(), exchange.s(), format_5.s());
    p.a.OpBFI(Dest::R(t), LU(16), LU(0), Src::R(value, kSwizzleYXWZ), v);
    p.a.OpMovC(Dest::R(value), exchange.s(), Src::R(t), v);
    return;
  }
  // Formats 0 and 1: bits 0-7 with 16-23; 2, 3, 10 and 12: 0-9 with 20-29.
  Scalar is_8 = p.ULT(c.info.format.s(), LU(2));
  p.a.OpAnd(is_8.d(), is_8.s(), exchange.s());
  Scalar is_10 = p.IEq(c.info.format.s(), LU(2));
  for (uint32_t format : {3u, 10u, 12u}) {
    Scalar is_format = p.IEq(c.info.format.s(), LU(format));
    p.a.OpOr(is_10.d(), is_10.s(), is_format.s());
  }
  p.a.OpAnd(is_10.d(), is_10.s(), exchange.s());
  for (auto [width, offset, test] : {std::tuple{8u, 16u, is_8}, std::tuple{10u, 20u, is_10}}) {
    p.a.OpUBFE(Dest::R(t), LU(width), LU(offset), v);
    p.a.OpBFI(Dest::R(u), LU(width), LU(offset), v, v);
    p.a.OpBFI(Dest::R(u), LU(width), LU(0), Src::R(t), Src::R(u));
    p.a.OpMovC(Dest::R(value), test.s(), Src::R(u), v);
  }
}

// Pixels below the fill count take the value of pixel `fill_count`; pixel
// i's value is component pixel_component[i] of register pixel_reg[i] (and
// the component after it too for 64bpp pixels).
void ApplyFill(Program& p, const CopySetup& c, const uint32_t* pixel_reg,
               const uint32_t* pixel_comp, uint32_t pixel_count, bool is_64bpp) {
  const uint32_t words = is_64bpp ? 2 : 1;
  const uint32_t mask = is_64bpp ? 0b0011 : 0b0001;
  auto pixel_src = [&](uint32_t i) {
    uint32_t k = pixel_comp[i];
    return Src::R(pixel_reg[i], dxbc::MakeSwizzle(k, k + words - 1, k, k + words - 1));
  };
  // The value of pixel fill_count (1 to 3), picked by comparisons.
  uint32_t pick = p.NewVector();
  p.a.OpMov(Dest::R(pick, mask), pixel_src(0));
  for (uint32_t i = 1; i < 4 && i < pixel_count; ++i) {
    Scalar is_i = p.IEq(c.fill_count.s(), LU(i));
    p.a.OpMovC(Dest::R(pick, mask), is_i.s(), pixel_src(i), Src::R(pick));
  }
  for (uint32_t i = 0; i < 3 && i < pixel_count; ++i) {
    Scalar below = p.ULT(LU(i), c.fill_count.s());
    uint32_t k = pixel_comp[i];
    p.a.OpMovC(Dest::R(pixel_reg[i], mask << k), below.s(),
               Src::R(pick, is_64bpp ? dxbc::MakeSwizzle(0, 1, 0, 1) : dxbc::kSwizzleXXXX),
               Src::R(pixel_reg[i]));
  }
}

// The fast copies (indices 0 to 3): each pixel's chosen sample as stored.
std::vector<uint32_t> FastCopyShader(CopyShader index, bool scaled);

// Every copy's constants and views.
ShaderParts CopyShaderParts(CopyShader index, bool scaled) {
  const CopyShaderTraits& traits = kCopyShaders[uint32_t(index)];
  ShaderParts parts;
  parts.type = dxbc::ProgramType::kCompute;
  parts.thread_group = {8, 8, 1};
  ConstantBuffer constants = {"pl_resolve_constants",
                              0,
                              0,
                              {{"pl_resolve_edram_info", 0, "uint"},
                               {"pl_resolve_coordinate_info", 4, "uint"},
                               {"pl_resolve_dest_info", 8, "uint"},
                               {"pl_resolve_dest_coordinate_info", 12, "uint"}}};
  if (!scaled) constants.variables.push_back({"pl_resolve_dest_base", 16, "uint"});
  parts.constant_buffers = {constants};
  // The full copies read the EDRAM raw: a run's words start anywhere.
  ResourceBinding edram =
      UintBufferView("pl_resolve_edram", BindingClass::kShaderResource, traits.source_components);
  if (index >= CopyShader::kFull8bpp) edram.dimension = dxbc::ResourceDimension::kRawBuffer;
  parts.bindings = {
      edram,
      UintBufferView("pl_resolve_dest", BindingClass::kUnorderedAccess, traits.dest_components)};
  return parts;
}

std::vector<uint32_t> FastCopyShader(CopyShader index, bool scaled) {
  ShaderParts parts = CopyShaderParts(index, scaled);
  Program p(parts);
  const bool is_64bpp =
      index == CopyShader::kFast64bpp1x2xMSAA || index == CopyShader::kFast64bpp4xMSAA;
  const bool four_samples =
      index == CopyShader::kFast32bpp4xMSAA || index == CopyShader::kFast64bpp4xMSAA;
  const uint32_t run = kCopyShaders[uint32_t(index)].run;
  CopySetup c = BeginCopy(p, run, scaled);

  // The grid position of the run's first sample: the 4-sample shaders
  // always use two grid rows and columns a pixel, the others never shift x.
  Scalar row = SourceGridRow(p, c, four_samples ? LU(1) : c.info.msaa_y_shift.s());
  Scalar column = p.IAdd(c.x.s(), c.edram_offset_x.s());
  Scalar sample_column = p.New();
  if (four_samples) {
    p.a.OpIShL(column.d(), column.s(), LU(1));
    if (is_64bpp) {
      p.a.OpUBFE(sample_column.d(), LU(1), LU(1), c.sample.s());
    } else {
      // Column 1 for selects 2 and 3 only (not for 5).
      Scalar select_minus_2 = p.IAdd(c.select.s(), LI(-2));
      p.a.OpULT(sample_column.d(), select_minus_2.s(), LU(2));
      p.a.OpAnd(sample_column.d(), sample_column.s(), LU(1));
    }
  }
  const Src exchange = c.info.is_depth.s();
  Scalar word = EdramWordAddress(p, column.s(), row.s(), c.info, c.scale, is_64bpp,
                                 is_64bpp ? nullptr : &exchange);

  // Two registers of pixel values: 8 words (32bpp) or 4 pairs (64bpp).
  uint32_t values[2] = {p.NewVector(), p.NewVector()};
  if (!four_samples) {
    // 8 contiguous words from a multiple of 8: two 16-byte elements.
    Scalar element = p.UShR(word.s(), LU(2));
    p.a.OpLd(Dest::R(values[0]), element.s(), 0b0001, Src::T(0, 0));
    p.a.OpIAdd(element.d(), element.s(), LU(1));
    p.a.OpLd(Dest::R(values[1]), element.s(), 0b0001, Src::T(0, 0));
  } else if (!is_64bpp) {
    // Pixel i at grid column 2i + column: 16 columns from a multiple of
    // 16, the even or odd ones, in two runs of 8 (a depth tile's halves are
    // exchanged at a multiple of 8 columns, not of 16).
    uint32_t loaded[2] = {p.NewVector(), p.NewVector()};
    for (uint32_t half = 0; half < 2; ++half) {
      Scalar element;
      if (half) {
        Scalar half_column = p.IAdd(column.s(), LU(8));
        Scalar half_word =
            EdramWordAddress(p, half_column.s(), row.s(), c.info, c.scale, false, &exchange);
        element = p.UShR(half_word.s(), LU(2));
      } else {
        element = p.UShR(word.s(), LU(2));
      }
      for (uint32_t j = 0; j < 2; ++j) {
        if (j) p.a.OpIAdd(element.d(), element.s(), LU(1));
        p.a.OpLd(Dest::R(loaded[j]), element.s(), 0b0001, Src::T(0, 0));
      }
      // (l0.x, l0.z, l1.x, l1.z) or (l0.y, l0.w, l1.y, l1.w).
      p.a.OpMovC(Dest::R(values[half], 0b0011), sample_column.s(),
                 Src::R(loaded[0], dxbc::MakeSwizzle(1, 3, 1, 3)),
                 Src::R(loaded[0], dxbc::MakeSwizzle(0, 2, 0, 2)));
      p.a.OpMovC(Dest::R(values[half], 0b1100), sample_column.s(),
                 Src::R(loaded[1], dxbc::MakeSwizzle(1, 3, 1, 3)),
                 Src::R(loaded[1], dxbc::MakeSwizzle(0, 2, 0, 2)));
    }
  } else {
    // Pixel i at grid column 2i + column, two words a sample: 8-byte
    // elements word / 2 + 2i + column.
    Scalar element = p.UShR(word.s(), LU(1));
    p.a.OpIAdd(element.d(), element.s(), sample_column.s());
    for (uint32_t i = 0; i < 4; ++i) {
      if (i) p.a.OpIAdd(element.d(), element.s(), LU(2));
      p.a.OpLd(Dest::R(values[i / 2], (i & 1) ? 0b1100 : 0b0011), element.s(), 0b0001,
               Src::T(0, 0, (i & 1) ? dxbc::MakeSwizzle(0, 0, 0, 1) : dxbc::kSwizzleXYZW));
    }
  }

  if (scaled) {
    uint32_t pixel_reg[8], pixel_comp[8];
    for (uint32_t i = 0; i < run; ++i) {
      const uint32_t word_index = is_64bpp ? 2 * i : i;
      pixel_reg[i] = values[word_index / 4];
      pixel_comp[i] = word_index % 4;
    }
    ApplyFill(p, c, pixel_reg, pixel_comp, run, is_64bpp);
  }

  // Destination: 16-byte groups of 4 (32bpp) or 2 (64bpp) texels.
  const uint32_t bpb_log2 = is_64bpp ? 3 : 2;
  Scalar dest_x = p.UBFE(4, 20, c.dest_coordinate_info);
  p.a.OpIMAd(dest_x.d(), dest_x.s(), c.scale.x, LU(0));
  p.a.OpIMAd(dest_x.d(), dest_x.s(), LU(8), c.x.s());
  Scalar dest_y = p.UBFE(4, 24, c.dest_coordinate_info);
  p.a.OpIMAd(dest_y.d(), dest_y.s(), c.scale.y, LU(0));
  p.a.OpIMAd(dest_y.d(), dest_y.s(), LU(8), c.y.s());
  for (uint32_t group = 0; group < 2; ++group) {
    ExchangeRedBlue(p, c, values[group], is_64bpp);
    SwapDestWords(p, values[group], c.dest_info, bpb_log2);
    Scalar group_x = p.IAdd(dest_x.s(), LU(group * (is_64bpp ? 2 : 4)));
    Scalar address = DestGroupAddress(p, c, group_x.s(), dest_y.s(), bpb_log2, scaled);
    p.a.OpUShR(address.d(), address.s(), LU(4));
    p.a.OpStoreUAVTyped(Dest::U(0, 0), address.s(), 1, Src::R(values[group]));
  }
  p.Finish();
  return BuildContainer(parts);
}

// The full copies' view of the source: the format tests the decoder needs.
struct SourceFormat {
  Scalar is_64bpp;  // 0 or 1
  Scalar unorm_8;
  Scalar unorm_10;
  Scalar float_7e3;
  Scalar snorm_16;
  Scalar float_16;
  Scalar snorm_16_x4;
  Scalar float_16_x4;
};

SourceFormat DecodeSourceFormat(Program& p, const CopySetup& c) {
  SourceFormat f;
  f.is_64bpp = p.UBFE(1, 28, ConstantComponent(0, 0));
  Scalar is_32bpp = p.IEq(f.is_64bpp.s(), LU(0));
  Scalar is_64bpp = p.INE(f.is_64bpp.s(), LU(0));
  const Src format = c.info.format.s();
  auto either = [&](uint32_t a, uint32_t b, const Scalar& size) {
    Scalar r = p.IEq(format, LU(a));
    Scalar other = p.IEq(format, LU(b));
    p.a.OpOr(r.d(), r.s(), other.s());
    p.a.OpAnd(r.d(), r.s(), size.s());
    return r;
  };
  f.unorm_8 = either(0, 1, is_32bpp);
  f.unorm_10 = either(2, 10, is_32bpp);
  f.float_7e3 = either(3, 12, is_32bpp);
  f.snorm_16 = either(4, 4, is_32bpp);
  f.float_16 = either(6, 6, is_32bpp);
  f.snorm_16_x4 = either(5, 5, is_64bpp);
  f.float_16_x4 = either(7, 7, is_64bpp);
  return f;
}

// The four floats of the sample whose words are x (and y at 64bpp) of
// register `words`, into register `out`, by the source format.
void DecodeSample(Program& p, const SourceFormat& f, uint32_t words, uint32_t out) {
  uint32_t t = p.NewVector(), u = p.NewVector();
  const Src w0 = Src::R(words, dxbc::kSwizzleXXXX);
  // 32-bit float, or two of them at 64bpp.
  p.a.OpMov(Dest::R(out), Src::LU(0));
  p.a.OpMov(Dest::R(out, 0b0001), w0);
  p.a.OpMovC(Dest::R(out, 0b0010), f.is_64bpp.s(), Src::R(words, dxbc::kSwizzleYYYY), LU(0));
  // 8:8:8:8.
  p.a.OpUBFE(Dest::R(t), Src::LU(8, 8, 8, 8), Src::LU(0, 8, 16, 24), w0);
  p.a.OpUToF(Dest::R(t), Src::R(t));
  p.a.OpMul(Dest::R(t), Src::R(t), LF(1.0f / 255.0f));
  p.a.OpMovC(Dest::R(out), f.unorm_8.s(), Src::R(t), Src::R(out));
  // 10:10:10:2, fixed or with 7e3 colour.
  p.a.OpUBFE(Dest::R(u), Src::LU(10, 10, 10, 2), Src::LU(0, 10, 20, 30), w0);
  p.a.OpUToF(Dest::R(t), Src::R(u));
  p.a.OpMul(Dest::R(t), Src::R(t),
            Src::LF(1.0f / 1023.0f, 1.0f / 1023.0f, 1.0f / 1023.0f, 1.0f / 3.0f));
  p.a.OpMovC(Dest::R(out), f.unorm_10.s(), Src::R(t), Src::R(out));
  {
    // 7e3: exponent << 23 + mantissa << 16 + 124 << 23; a zero exponent
    // normalizes the mantissa by its leading one.
    uint32_t e = p.NewVector(), m = p.NewVector(), lz = p.NewVector(), d = p.NewVector();
    p.a.OpUShR(Dest::R(e, 0b0111), Src::R(u), LU(7));
    p.a.OpAnd(Dest::R(m, 0b0111), Src::R(u), LU(0x7F));
    p.a.OpIShL(Dest::R(t, 0b0111), Src::R(e), LU(23));
    p.a.OpIMAd(Dest::R(t, 0b0111), Src::R(m), LU(1u << 16), Src::R(t));
    p.a.OpIAdd(Dest::R(t, 0b0111), Src::R(t), LU(0x3E000000));
    // lz = leading zeros of the mantissa (firstbit_hi counts from the top),
    // one component at a time: the Direct3D 12 layer writes invalid code
    // for vectors of it.
    for (uint32_t i = 0; i < 3; ++i) {
      p.a.OpFirstBitHi(Dest::R(lz, 1u << i), Src::R(m, dxbc::MakeSwizzle(i, i, i, i)));
    }
    p.a.OpIAdd(Dest::R(d, 0b0111), Src::R(lz), LI(-24));
    p.a.OpIShL(Dest::R(d, 0b0111), Src::R(m), Src::R(d));
    p.a.OpAnd(Dest::R(d, 0b0111), Src::R(d), LU(0x7F));
    p.a.OpIShL(Dest::R(d, 0b0111), Src::R(d), LU(16));
    p.a.OpIAdd(Dest::R(lz, 0b0111), -Src::R(lz), LI(25));
    p.a.OpIMAd(Dest::R(d, 0b0111), Src::R(lz), LU(1u << 23), Src::R(d));
    p.a.OpIAdd(Dest::R(d, 0b0111), Src::R(d), LU(0x3E000000));
    p.a.OpMovC(Dest::R(t, 0b0111), Src::R(e), Src::R(t), Src::R(d));
    p.a.OpMovC(Dest::R(t, 0b0111), Src::R(u), Src::R(t), LU(0));
    p.a.OpUToF(Dest::R(t, 0b1000), Src::R(u));
    p.a.OpMul(Dest::R(t, 0b1000), Src::R(t), LF(1.0f / 3.0f));
    p.a.OpMovC(Dest::R(out), f.float_7e3.s(), Src::R(t), Src::R(out));
  }
  // Signed 16-bit fixed point in -32 to 32, two or four halves.
  const Src halves_2 = Src::R(words, dxbc::kSwizzleXXXX);
  const Src halves_4 = Src::R(words, dxbc::MakeSwizzle(0, 0, 1, 1));
  for (bool four : {false, true}) {
    p.a.OpIBFE(Dest::R(t), LU(16), Src::LU(0, 16, 0, 16), four ? halves_4 : halves_2);
    p.a.OpIToF(Dest::R(t), Src::R(t));
    p.a.OpMul(Dest::R(t), Src::R(t), LF(32.0f / 32767.0f));
    p.a.OpMax(Dest::R(t), Src::R(t), LF(-1.0f));
    if (!four) p.a.OpMov(Dest::R(t, 0b1100), LF(0.0f));
    p.a.OpMovC(Dest::R(out), (four ? f.snorm_16_x4 : f.snorm_16).s(), Src::R(t), Src::R(out));
  }
  // 16-bit floats, two or four.
  for (bool four : {false, true}) {
    p.a.OpUBFE(Dest::R(t), LU(16), Src::LU(0, 16, 0, 16), four ? halves_4 : halves_2);
    p.a.OpF16ToF32(Dest::R(t), Src::R(t));
    if (!four) p.a.OpMov(Dest::R(t, 0b1100), LF(0.0f));
    p.a.OpMovC(Dest::R(out), (four ? f.float_16_x4 : f.float_16).s(), Src::R(t), Src::R(out));
  }
}

// The unsigned normalized fields of a packed texel: widths (0 for none) and
// offsets of r, g, b and a.
struct UnormLayout {
  uint32_t format;
  uint32_t widths[4];
  uint32_t offsets[4];
};

// Packs `value` (float4) by the first layout whose format is `format` into
// scalar `out`; `out` keeps its value when none is.
void PackUnorm(Program& p, const Src& format, uint32_t value,
               std::initializer_list<UnormLayout> layouts, const Scalar& out) {
  uint32_t scale = p.NewVector(), shift = p.NewVector(), q = p.NewVector();
  Scalar known = p.New();
  p.a.OpMov(Dest::R(scale), LF(0.0f));
  p.a.OpMov(Dest::R(shift), LU(0));
  p.a.OpMov(known.d(), LU(0));
  for (const UnormLayout& layout : layouts) {
    Scalar is = p.IEq(format, LU(layout.format));
    float scales[4];
    for (uint32_t i = 0; i < 4; ++i) {
      scales[i] = layout.widths[i] ? float((1u << layout.widths[i]) - 1) : 0.0f;
    }
    p.a.OpMovC(Dest::R(scale), is.s(), Src::LF(scales[0], scales[1], scales[2], scales[3]),
               Src::R(scale));
    p.a.OpMovC(Dest::R(shift), is.s(),
               Src::LU(layout.offsets[0], layout.offsets[1], layout.offsets[2], layout.offsets[3]),
               Src::R(shift));
    p.a.OpOr(known.d(), known.s(), is.s());
  }
  // u(clamp(v, 0, 1) * (2^n - 1) + 0.5).
  p.a.OpMov(Dest::R(q), Src::R(value), true);
  p.a.OpMAd(Dest::R(q), Src::R(q), Src::R(scale), LF(0.5f));
  p.a.OpFToU(Dest::R(q), Src::R(q));
  p.a.OpIShL(Dest::R(q), Src::R(q), Src::R(shift));
  p.a.OpOr(Dest::R(q, 0b0011), Src::R(q), Src::R(q, dxbc::MakeSwizzle(2, 3, 2, 3)));
  p.a.OpOr(Dest::R(q, 0b0001), Src::R(q, dxbc::kSwizzleXXXX), Src::R(q, dxbc::kSwizzleYYYY));
  p.a.OpMovC(out.d(), known.s(), Src::R(q, dxbc::kSwizzleXXXX), out.s());
}

// Two 16-bit floats of components a and b of `value` in one word.
void PackHalves(Program& p, uint32_t value, uint32_t a, uint32_t b, const Scalar& out) {
  uint32_t h = p.NewVector();
  p.a.OpF32ToF16(Dest::R(h, 0b0011), Src::R(value, dxbc::MakeSwizzle(a, b, a, b)));
  p.a.OpBFI(out.d(), LU(16), LU(16), Src::R(h, dxbc::kSwizzleYYYY), Src::R(h, dxbc::kSwizzleXXXX));
}

// The full copies (indices 4 to 8): each pixel's chosen sample, or the
// average of two or four, decoded, scaled by 2^exponent bias and encoded
// in the destination format.
std::vector<uint32_t> FullCopyShader(CopyShader index, bool scaled) {
  ShaderParts parts = CopyShaderParts(index, scaled);
  Program p(parts);
  const uint32_t run = kCopyShaders[uint32_t(index)].run;
  CopySetup c = BeginCopy(p, run, scaled);
  SourceFormat format = DecodeSourceFormat(p, c);
  const Src is_64bpp = format.is_64bpp.s();

  Scalar row = SourceGridRow(p, c, c.info.msaa_y_shift.s());
  Scalar sample_column = p.UBFE(1, 1, c.sample.s());
  Scalar average_2 = p.UGE(c.select.s(), LU(4));
  Scalar average_4 = p.UGE(c.select.s(), LU(6));
  // m = 2^(bias - log2 of the samples averaged), built as a float.
  Scalar exponent = p.New();
  p.a.OpIBFE(exponent.d(), LU(6), LU(16), c.dest_info);
  p.a.OpIAdd(exponent.d(), exponent.s(), LI(127));
  Scalar fewer = p.And(average_2.s(), LU(1));
  p.a.OpIAdd(exponent.d(), exponent.s(), -fewer.s());
  p.a.OpAnd(fewer.d(), average_4.s(), LU(1));
  p.a.OpIAdd(exponent.d(), exponent.s(), -fewer.s());
  Scalar multiplier = p.IShL(exponent.s(), LU(23));
  Scalar exchange = p.UBFE(1, 24, c.dest_info);
  Scalar dest_format = p.UBFE(6, 7, c.dest_info);

  // The run is read in segments of up to 4 pixels, each addressed once:
  // within a segment the pixels' samples follow each other at a stride of
  // 1 word (32bpp, 1 or 2 samples), 2 (32bpp with 4 samples, 64bpp with 1
  // or 2) or 4 (64bpp with 4 samples), so 16-byte loads fetch them. The
  // grid columns of a segment start at a multiple of their count (at most
  // 8), which a tile row always holds whole, while the 16 columns of 8
  // pixels with 4 samples at 64bpp can cross into the next tile: hence
  // segments of 4. The 4-sample average's right samples lie between the
  // pixels' own (the select is sanitized for the sample count, so only
  // with 4 samples), the row below 80 sx words further on. Reading from
  // sample column 1 fetches one sample past the segment, never used: at
  // the end of the buffer the raw view returns zeros for it.
  const uint32_t segment = std::min(run, 4u);
  Scalar stride_log2 = p.IAdd(c.info.msaa_x_shift.s(), is_64bpp);
  Scalar row_below = p.IMul(c.scale.x, LU(80 * 4));
  // The fill repeats pixel fill_count (at most 3) in the pixels before it;
  // a run of 2 starts later so that pixel is in it.
  Scalar fill_shift = p.New();
  p.a.OpUMax(fill_shift.d(), c.fill_count.s(), LU(segment - 1));
  p.a.OpIAdd(fill_shift.d(), fill_shift.s(), LI(-int32_t(segment - 1)));
  Scalar fill_count = p.IAdd(c.fill_count.s(), -fill_shift.s());

  // Per pixel a register of the words from its sample's first: x (and y
  // at 64bpp) the sample, y (32bpp) or z and w (64bpp) the right sample.
  auto load_segment = [&](const Scalar& byte_address, uint32_t* pixels, bool first_segment) {
    Scalar is_4 = p.IEq(stride_log2.s(), LU(2));
    Scalar is_2 = p.IEq(stride_log2.s(), LU(1));
    Scalar address = p.New();
    p.a.OpIf(true, is_4.s());
    for (uint32_t i = 0; i < segment; ++i) {
      p.a.OpIAdd(address.d(), byte_address.s(), LU(16 * i));
      p.a.OpLdRaw(Dest::R(pixels[i]), address.s(), Src::T(0, 0));
    }
    p.a.OpElse();
    p.a.OpIf(true, is_2.s());
    for (uint32_t i = 0; i < segment; i += 2) {
      p.a.OpIAdd(address.d(), byte_address.s(), LU(8 * i));
      p.a.OpLdRaw(Dest::R(pixels[i]), address.s(), Src::T(0, 0));
      p.a.OpMov(Dest::R(pixels[i + 1], 0b0011), Src::R(pixels[i], dxbc::MakeSwizzle(2, 3, 2, 3)));
    }
    p.a.OpElse();
    p.a.OpLdRaw(Dest::R(pixels[0], (1u << segment) - 1), byte_address.s(), Src::T(0, 0));
    for (uint32_t i = 1; i < segment; ++i) {
      p.a.OpMov(Dest::R(pixels[i], 0b0001), Src::R(pixels[0], dxbc::MakeSwizzle(i, i, i, i)));
    }
    p.a.OpEndIf();
    p.a.OpEndIf();
    if (!scaled || !first_segment) return;
    // Pixels below the fill count take pixel fill_count's words.
    uint32_t pick = p.NewVector();
    p.a.OpMov(Dest::R(pick), Src::R(pixels[0]));
    for (uint32_t i = 1; i < segment; ++i) {
      Scalar is_i = p.IEq(fill_count.s(), LU(i));
      p.a.OpMovC(Dest::R(pick), is_i.s(), Src::R(pixels[i]), Src::R(pick));
    }
    for (uint32_t i = 0; i + 1 < segment; ++i) {
      Scalar before = p.ULT(LU(i), fill_count.s());
      p.a.OpMovC(Dest::R(pixels[i]), before.s(), Src::R(pick), Src::R(pixels[i]));
    }
  };
  // The sample's words, or the right sample's, of a pixel's register.
  auto right_sample = [&](uint32_t words) {
    uint32_t r = p.NewVector();
    p.a.OpMovC(Dest::R(r, 0b0011), is_64bpp, Src::R(words, dxbc::MakeSwizzle(2, 3, 2, 3)),
               Src::R(words, dxbc::kSwizzleYYYY));
    return r;
  };

  // The packed texels of the run: up to 8 words in two registers.
  uint32_t packed[2] = {p.NewVector(), p.NewVector()};
  p.a.OpMov(Dest::R(packed[0]), LU(0));
  p.a.OpMov(Dest::R(packed[1]), LU(0));
  auto packed_word = [&](uint32_t n) { return Scalar{packed[n / 4], n % 4}; };

  uint32_t pixel_words[8], below_words[8];
  for (uint32_t first = 0; first < run; first += segment) {
    Scalar pixel = p.IAdd(c.x.s(), c.edram_offset_x.s());
    p.a.OpIAdd(pixel.d(), pixel.s(), first ? LU(first) : fill_shift.s());
    p.a.OpIShL(pixel.d(), pixel.s(), c.info.msaa_x_shift.s());
    p.a.OpIAdd(pixel.d(), pixel.s(), sample_column.s());
    Scalar word =
        EdramWordAddress(p, pixel.s(), row.s(), c.info, c.scale, false, nullptr, &is_64bpp);
    Scalar byte_address = p.IShL(word.s(), LU(2));
    for (uint32_t i = 0; i < segment; ++i) {
      pixel_words[first + i] = p.NewVector();
      below_words[first + i] = p.NewVector();
    }
    load_segment(byte_address, pixel_words + first, first == 0);
    p.a.OpIf(true, average_2.s());
    p.a.OpIAdd(byte_address.d(), byte_address.s(), row_below.s());
    load_segment(byte_address, below_words + first, first == 0);
    p.a.OpEndIf();
  }

  for (uint32_t i = 0; i < run; ++i) {
    uint32_t sum = p.NewVector(), sample = p.NewVector();
    DecodeSample(p, format, pixel_words[i], sum);
    p.a.OpIf(true, average_2.s());
    {
      DecodeSample(p, format, below_words[i], sample);
      p.a.OpAdd(Dest::R(sum), Src::R(sum), Src::R(sample));
      p.a.OpIf(true, average_4.s());
      DecodeSample(p, format, right_sample(pixel_words[i]), sample);
      p.a.OpAdd(Dest::R(sum), Src::R(sum), Src::R(sample));
      DecodeSample(p, format, right_sample(below_words[i]), sample);
      p.a.OpAdd(Dest::R(sum), Src::R(sum), Src::R(sample));
      p.a.OpEndIf();
    }
    p.a.OpEndIf();
    p.a.OpMul(Dest::R(sum), Src::R(sum), multiplier.s());
    const Src v = Src::R(sum);

    switch (index) {
      case CopyShader::kFull8bpp: {
        // One component: red, or blue when exchanging (the second word's
        // first value at 64bpp, blue only for the 16:16:16:16 formats).
        Scalar component = p.New();
        Scalar has_blue = p.Or(format.unorm_8.s(), format.unorm_10.s());
        p.a.OpOr(has_blue.d(), has_blue.s(), format.float_7e3.s());
        Scalar four_16 = p.Or(format.snorm_16_x4.s(), format.float_16_x4.s());
        p.a.OpOr(has_blue.d(), has_blue.s(), four_16.s());
        p.a.OpMov(component.d(), Src::R(sum, dxbc::kSwizzleXXXX));
        Scalar use_green = p.And(exchange.s(), is_64bpp);
        p.a.OpMovC(component.d(), use_green.s(), Src::R(sum, dxbc::kSwizzleYYYY), component.s());
        Scalar use_blue = p.And(exchange.s(), has_blue.s());
        p.a.OpMovC(component.d(), use_blue.s(), Src::R(sum, dxbc::kSwizzleZZZZ), component.s());
        p.a.OpMov(component.d(), component.s(), true);
        p.a.OpMAd(component.d(), component.s(), LF(255.0f), LF(0.5f));
        p.a.OpFToU(component.d(), component.s());
        Scalar target = packed_word(i / 4);
        p.a.OpBFI(target.d(), LU(8), LU(8 * (i % 4)), component.s(), target.s());
        break;
      }
      case CopyShader::kFull16bpp:
      case CopyShader::kFull32bpp:
      case CopyShader::kFull64bpp:
      case CopyShader::kFull128bpp: {
        p.a.OpMovC(Dest::R(sum), exchange.s(), Src::R(sum, dxbc::MakeSwizzle(2, 1, 0, 3)), v);
        if (index == CopyShader::kFull128bpp) {
          p.a.OpMov(Dest::R(packed[i]), v);
          break;
        }
        if (index == CopyShader::kFull64bpp) {
          Scalar low = packed_word(2 * i), high = packed_word(2 * i + 1);
          p.a.OpMov(low.d(), Src::R(sum, dxbc::kSwizzleXXXX));
          p.a.OpMov(high.d(), Src::R(sum, dxbc::kSwizzleYYYY));
          PackUnorm(p, dest_format.s(), sum, {{26, {16, 16, 0, 0}, {0, 16, 0, 0}}}, low);
          uint32_t blue_alpha = p.NewVector();
          p.a.OpMov(Dest::R(blue_alpha), Src::R(sum, dxbc::MakeSwizzle(2, 3, 2, 3)));
          PackUnorm(p, dest_format.s(), blue_alpha, {{26, {16, 16, 0, 0}, {0, 16, 0, 0}}}, high);
          Scalar is_float = p.IEq(dest_format.s(), LU(32));
          Scalar halves = p.New();
          PackHalves(p, sum, 0, 1, halves);
          p.a.OpMovC(low.d(), is_float.s(), halves.s(), low.s());
          PackHalves(p, sum, 2, 3, halves);
          p.a.OpMovC(high.d(), is_float.s(), halves.s(), high.s());
          break;
        }
        Scalar texel = p.New();
        if (index == CopyShader::kFull16bpp) {
          p.a.OpF32ToF16(texel.d(), Src::R(sum, dxbc::kSwizzleXXXX));
          PackUnorm(p, dest_format.s(), sum,
                    {{3, {5, 5, 5, 1}, {0, 5, 10, 15}},
                     {4, {5, 6, 5, 0}, {0, 5, 11, 0}},
                     {5, {5, 5, 6, 0}, {0, 5, 10, 0}},
                     {10, {8, 8, 0, 0}, {0, 8, 0, 0}},
                     {15, {4, 4, 4, 4}, {0, 4, 8, 12}},
                     {24, {16, 0, 0, 0}, {0, 0, 0, 0}}},
                    texel);
          Scalar target = packed_word(i / 2);
          p.a.OpBFI(target.d(), LU(16), LU(16 * (i % 2)), texel.s(), target.s());
          break;
        }
        p.a.OpMov(texel.d(), Src::R(sum, dxbc::kSwizzleXXXX));
        const UnormLayout unorm_8 = {6, {8, 8, 8, 8}, {0, 8, 16, 24}};
        const UnormLayout unorm_10 = {7, {10, 10, 10, 2}, {0, 10, 20, 30}};
        const UnormLayout unorm_10_11_11 = {16, {11, 11, 10, 0}, {0, 11, 22, 0}};
        const UnormLayout unorm_11_11_10 = {17, {10, 11, 11, 0}, {0, 10, 21, 0}};
        auto as = [](UnormLayout layout, uint32_t format_number) {
          layout.format = format_number;
          return layout;
        };
        PackUnorm(p, dest_format.s(), sum,
                  {unorm_8,
                   as(unorm_8, 14),
                   as(unorm_8, 50),
                   unorm_10,
                   as(unorm_10, 54),
                   unorm_10_11_11,
                   as(unorm_10_11_11, 55),
                   unorm_11_11_10,
                   as(unorm_11_11_10, 56),
                   {25, {16, 16, 0, 0}, {0, 16, 0, 0}}},
                  texel);
        Scalar is_float = p.IEq(dest_format.s(), LU(31));
        Scalar halves = p.New();
        PackHalves(p, sum, 0, 1, halves);
        p.a.OpMovC(texel.d(), is_float.s(), halves.s(), texel.s());
        p.a.OpMov(packed_word(i).d(), texel.s());
        break;
      }
      default:
        break;
    }
  }

  // Destination.
  const uint32_t bpb_log2 = uint32_t(index) - uint32_t(CopyShader::kFull8bpp);
  Scalar dest_x = p.UBFE(4, 20, c.dest_coordinate_info);
  p.a.OpIMAd(dest_x.d(), dest_x.s(), c.scale.x, LU(0));
  p.a.OpIMAd(dest_x.d(), dest_x.s(), LU(8), c.x.s());
  Scalar dest_y = p.UBFE(4, 24, c.dest_coordinate_info);
  p.a.OpIMAd(dest_y.d(), dest_y.s(), c.scale.y, LU(0));
  p.a.OpIMAd(dest_y.d(), dest_y.s(), LU(8), c.y.s());
  if (bpb_log2 <= 1) {
    // 8 bytes: one element of the two-word view.
    SwapDestWords(p, packed[0], c.dest_info, bpb_log2);
    Scalar address = DestGroupAddress(p, c, dest_x.s(), dest_y.s(), bpb_log2, scaled);
    p.a.OpUShR(address.d(), address.s(), LU(3));
    p.a.OpStoreUAVTyped(Dest::U(0, 0), address.s(), 1, Src::R(packed[0]));
  } else {
    const uint32_t groups = bpb_log2 == 2 ? 1 : 2;
    for (uint32_t group = 0; group < groups; ++group) {
      SwapDestWords(p, packed[group], c.dest_info, bpb_log2);
      Scalar group_x = p.IAdd(dest_x.s(), LU(group * (16 >> bpb_log2)));
      Scalar address = DestGroupAddress(p, c, group_x.s(), dest_y.s(), bpb_log2, scaled);
      p.a.OpUShR(address.d(), address.s(), LU(4));
      p.a.OpStoreUAVTyped(Dest::U(0, 0), address.s(), 1, Src::R(packed[group]));
    }
  }
  p.Finish();
  return BuildContainer(parts);
}

}  // namespace

std::vector<NamedShader> ResolveShaders() {
  std::vector<NamedShader> shaders;
  for (bool is_64bpp : {false, true}) {
    std::string name = is_64bpp ? "resolve_clear_64bpp" : "resolve_clear_32bpp";
    shaders.push_back({name + "_cs", ClearShader(is_64bpp, false)});
    shaders.push_back({name + "_scaled_cs", ClearShader(is_64bpp, true)});
  }
  for (uint32_t i = 0; i < std::size(kCopyShaders); ++i) {
    auto build = i <= uint32_t(CopyShader::kFast64bpp4xMSAA) ? FastCopyShader : FullCopyShader;
    std::string name = kCopyShaders[i].name;
    shaders.push_back({name + "_cs", build(CopyShader(i), false)});
    shaders.push_back({name + "_scaled_cs", build(CopyShader(i), true)});
  }
  return shaders;
}

}  // namespace qel::tools::d3d12
