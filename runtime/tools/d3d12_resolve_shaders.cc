// The resolve copy and EDRAM clear compute shaders, assembled token by token.
//
// EDRAM addressing (sx, sy the draw resolution scale, 1 x 1 unscaled): tiles
// of 80 sx (32bpp) or 40 sx (64bpp) by 16 sy samples, 1280 sx sy words each,
// from the render target's base tile, p tiles a row; depth keeps the halves
// of every tile row exchanged; word addresses wrap at 2048 tiles. Multisampled
// surfaces are a larger grid of samples: (x, 2y + row) with two samples,
// (2x + column, 2y + row) with four.

#include "d3d12_resolve_shaders.h"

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
  Scalar UBFE(uint32_t width, uint32_t offset, const Src& src) {
    Scalar r = New();
    a.OpUBFE(r.d(), LU(width), LU(offset), src);
    return r;
  }
  Scalar IMul(const Src& x, const Src& y) {
    Scalar r = New();
    a.OpIMAd(r.d(), x, y, LU(0));
    return r;
  }
  Scalar IMAd(const Src& x, const Src& y, const Src& z) {
    Scalar r = New();
    a.OpIMAd(r.d(), x, y, z);
    return r;
  }
  Scalar IAdd(const Src& x, const Src& y) {
    Scalar r = New();
    a.OpIAdd(r.d(), x, y);
    return r;
  }
  Scalar IShL(const Src& x, const Src& y) {
    Scalar r = New();
    a.OpIShL(r.d(), x, y);
    return r;
  }
  Scalar UShR(const Src& x, const Src& y) {
    Scalar r = New();
    a.OpUShR(r.d(), x, y);
    return r;
  }
  Scalar And(const Src& x, const Src& y) {
    Scalar r = New();
    a.OpAnd(r.d(), x, y);
    return r;
  }
  Scalar Or(const Src& x, const Src& y) {
    Scalar r = New();
    a.OpOr(r.d(), x, y);
    return r;
  }
  Scalar MovC(const Src& test, const Src& nonzero, const Src& zero) {
    Scalar r = New();
    a.OpMovC(r.d(), test, nonzero, zero);
    return r;
  }
  Scalar IEq(const Src& x, const Src& y) {
    Scalar r = New();
    a.OpIEq(r.d(), x, y);
    return r;
  }
  Scalar ULT(const Src& x, const Src& y) {
    Scalar r = New();
    a.OpULT(r.d(), x, y);
    return r;
  }
  Scalar UGE(const Src& x, const Src& y) {
    Scalar r = New();
    a.OpUGE(r.d(), x, y);
    return r;
  }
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
Scalar EdramWordAddress(Program& p, const Src& x, const Src& y, const EdramInfo& info,
                        const Scale& scale, bool is_64bpp, const Src* exchange) {
  Scalar tile_width = p.IMul(scale.x, LU(is_64bpp ? 40 : 80));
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
  // Components of the EDRAM view (t0) and of the destination view (u0).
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
  auto finish = [&](const Scalar& offset, const Scalar& bank_bit) {
    // ((offset & ~0x1FF) << 3) | ((offset & 0x1C0) << 2) | bank << 11 |
    // (((x >> 3) + 2 * pipe) & 3) << 6 | (offset & 0x3F).
    Scalar high = p.And(offset.s(), LU(~0x1FFu));
    p.a.OpIShL(high.d(), high.s(), LU(3));
    Scalar middle = p.And(offset.s(), LU(0x1C0));
    p.a.OpIShL(middle.d(), middle.s(), LU(2));
    p.a.OpOr(high.d(), high.s(), middle.s());
    Scalar bank = p.And(bank_bit.s(), LU(1));
    p.a.OpIShL(bank.d(), bank.s(), LU(11));
    p.a.OpOr(high.d(), high.s(), bank.s());
    Scalar pipe = p.UShR(x, LU(3));
    p.a.OpIMAd(pipe.d(), bank_bit.s(), LU(2), pipe.s());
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
    finish(offset, s);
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
    // The bank bit is (y >> 4) & 1 and the pipe adds 2 * ((y >> 3) & 1),
    // two different bits of y.
    Scalar bank = p.UBFE(1, 4, y);
    Scalar pipe_y = p.UBFE(1, 3, y);
    Scalar high = p.And(offset.s(), LU(~0x1FFu));
    p.a.OpIShL(high.d(), high.s(), LU(3));
    Scalar middle = p.And(offset.s(), LU(0x1C0));
    p.a.OpIShL(middle.d(), middle.s(), LU(2));
    p.a.OpOr(high.d(), high.s(), middle.s());
    p.a.OpIShL(bank.d(), bank.s(), LU(11));
    p.a.OpOr(high.d(), high.s(), bank.s());
    Scalar pipe = p.UShR(x, LU(3));
    p.a.OpIMAd(pipe.d(), pipe_y.s(), LU(2), pipe.s());
    p.a.OpAnd(pipe.d(), pipe.s(), LU(3));
    p.a.OpIShL(pipe.d(), pipe.s(), LU(6));
    p.a.OpOr(high.d(), high.s(), pipe.s());
    Scalar low = p.And(offset.s(), LU(0x3F));
    p.a.OpOr(result.d(), high.s(), low.s());
  }
  p.a.OpEndIf();
  return result;
}

// The destination byte address of the 16-byte group of texels starting at
// host texel (x, y), 2^bpb_log2 bytes a texel: unscaled, the destination
// base plus the tiled offset; scaled, the group's place in the scaled
// layout (guest group at T becomes sx * sy groups from T * sx * sy, host
// group (rx, ry) at + (rx * sy + ry) * 16).
Scalar DestGroupAddress(Program& p, const CopySetup& c, const Src& x, const Src& y,
                        uint32_t bpb_log2, bool scaled) {
  if (!scaled) {
    Scalar offset = TiledOffset(p, x, y, c.dest_info, c.dest_coordinate_info, bpb_log2);
    p.a.OpIAdd(offset.d(), offset.s(), ConstantComponent(1, 0));
    return offset;
  }
  const uint32_t texels_log2 = 4 - bpb_log2;
  Scalar group = p.UShR(x, LU(texels_log2));
  auto [guest_group_x, rx] = p.UDiv(group.s(), c.scale.x);
  auto [guest_y, ry] = p.UDiv(y, c.scale.y);
  Scalar guest_x = p.IShL(guest_group_x.s(), LU(texels_log2));
  Scalar offset =
      TiledOffset(p, guest_x.s(), guest_y.s(), c.dest_info, c.dest_coordinate_info, bpb_log2);
  Scalar area = p.IMul(c.scale.x, c.scale.y);
  Scalar host_group = p.IMAd(rx.s(), c.scale.y, ry.s());
  p.a.OpIShL(host_group.d(), host_group.s(), LU(4));
  Scalar address = p.IMAd(offset.s(), area.s(), host_group.s());
  return address;
}

// Byte order of the words of register `value` (all four) by the
// destination info's endianness, for texels of 2^bpb_log2 bytes (2 or 3;
// at 3 the register holds two texels, low word first).
void SwapDestWords(Program& p, uint32_t value, const Src& dest_info, uint32_t bpb_log2) {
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
  p.a.OpMovC(Dest::R(value), is_2.s(), Src::R(in_32), v);
  p.a.OpMovC(Dest::R(value), is_3.s(), Src::R(halves), v);
  if (bpb_log2 == 3) {
    // 4: the two words of each texel exchanged, and all bytes reversed.
    Scalar is_4 = p.IEq(endian.s(), LU(4));
    p.a.OpMovC(Dest::R(value), is_4.s(), Src::R(in_32, kSwizzleYXWZ), v);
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
  parts.bindings = {
      UintBufferView("pl_resolve_edram", BindingClass::kShaderResource, traits.source_components),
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

}  // namespace

std::vector<NamedShader> ResolveShaders() {
  std::vector<NamedShader> shaders;
  for (bool is_64bpp : {false, true}) {
    std::string name = is_64bpp ? "resolve_clear_64bpp" : "resolve_clear_32bpp";
    shaders.push_back({name + "_cs", ClearShader(is_64bpp, false)});
    shaders.push_back({name + "_scaled_cs", ClearShader(is_64bpp, true)});
  }
  for (uint32_t i = 0; i <= uint32_t(CopyShader::kFast64bpp4xMSAA); ++i) {
    std::string name = kCopyShaders[i].name;
    shaders.push_back({name + "_cs", FastCopyShader(CopyShader(i), false)});
    shaders.push_back({name + "_scaled_cs", FastCopyShader(CopyShader(i), true)});
  }
  return shaders;
}

}  // namespace qel::tools::d3d12
