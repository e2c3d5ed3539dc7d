// A C++ reference of the scene shader's material shading for one pixel of
// a test quad: 1x1 textures (every sample is the texel, whatever the
// coordinate, sampler or level), the frame slice and character rows as the
// test sets them, shadows switched off in the slice (every receiver lit).

#ifndef SORVANE_TESTS_RENDERER_SCENE_MATERIAL_REFERENCE_H_
#define SORVANE_TESTS_RENDERER_SCENE_MATERIAL_REFERENCE_H_

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>

namespace sorvane::native_scene::material_reference {

// Computes on the CPU the colour and alpha that one pixel's material should give, or nothing when
// the alpha test discards it. Material is the entry point: it handles solid tint and the alpha
// test first, then picks a shading branch from the code in cam_pos[3]. Most branches square their
// texels to linear light, build a normal, sum the lighting, apply fog and finish in Encoded, while
// values that are already display-encoded leave through Passed. All state travels in the Pixel,
// whose row pointers must be set for the branches that read them.
struct V3 {
  float x = 0.0f, y = 0.0f, z = 0.0f;
};
inline V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
// The product of two vectors is taken per component, as in HLSL; Dot is the scalar product.
inline V3 operator*(V3 a, V3 b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }
inline V3 operator*(V3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
inline V3 operator*(float s, V3 a) { return a * s; }
inline V3 operator-(V3 a) { return {-a.x, -a.y, -a.z}; }
inline V3 Splat(float v) { return {v, v, v}; }
inline float Dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline V3 Cross(V3 a, V3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline float Length(V3 a) { return std::sqrt(Dot(a, a)); }
// A zero vector gives NaN, so callers must rule it out or hold a floor before calling.
inline V3 Normalize(V3 a) { return a * (1.0f / Length(a)); }
inline float Sat(float v) { return std::clamp(v, 0.0f, 1.0f); }
inline V3 Sat(V3 v) { return {Sat(v.x), Sat(v.y), Sat(v.z)}; }
inline V3 Min(V3 a, V3 b) { return {std::min(a.x, b.x), std::min(a.y, b.y), std::min(a.z, b.z)}; }
inline V3 Max(V3 a, V3 b) { return {std::max(a.x, b.x), std::max(a.y, b.y), std::max(a.z, b.z)}; }
inline V3 Sqrt(V3 a) { return {std::sqrt(a.x), std::sqrt(a.y), std::sqrt(a.z)}; }
inline V3 Lerp(V3 a, V3 b, float t) { return a + (b - a) * t; }
// Needs a unit n; i points toward the surface and the result away from it.
inline V3 Reflect(V3 i, V3 n) { return i - 2.0f * Dot(n, i) * n; }
// Returns 0 for 0, so in the tangent diffuse terms an axis exactly perpendicular to the light
// contributes nothing.
inline float Sign(float v) { return v > 0.0f ? 1.0f : (v < 0.0f ? -1.0f : 0.0f); }
inline V3 Rgb(const std::array<float, 4>& v) { return {v[0], v[1], v[2]}; }

using Row = std::array<float, 4>;

// The inputs of one pixel.
struct Pixel {
  // C
  Row tint{}, cam_pos{}, mat_tint{}, overlay{}, misc{};
  // S by row and CH by row.
  const Row* s = nullptr;
  // Read only by Character, which indexes up to kChRows - 1; the other branches never touch it.
  // The slice rows in s are read up to kSOrf.
  const Row* ch = nullptr;
  // The 1x1 textures as unorm values.
  Row diffuse{}, lightmap{}, macro{}, decal{}, normal_map{}, detail{}, spec{}, cube{};
  // Interpolants and their screen derivatives.
  V3 rel_pos, normal, dpx, dpy;
  // The first three values are a supplied axis and the fourth is its switch and sign: up to 0.1 it
  // is ignored, above 0.6 the derived axis keeps its sign, and in between it is negated. KdAxes
  // takes the axis as the bitangent, WaterNormal as the tangent.
  Row frame{};
  std::array<float, 2> uv{}, uv2{}, duvx{}, duvy{};
  bool hdr = false;
  int mask = -1;  // showcase mask, -1 off
};

// Frame slice rows.
enum : int {
  kSColor = 5,
  kSMisc = 6,
  kSSun = 7,
  kSEnv = 8,
  kSFogp = 9,
  kSFogc = 10,
  kSDynSun = 11,
  kSDynAmb = 12,
  kSDynMisc = 13,
  kSV2 = 15,
  kSWsx = 16,
  kSWsy = 17,
  kSWsz = 18,
  kSWat0 = 19,
  kSWat1 = 20,
  kSWat2 = 21,
  kSWat3 = 22,
  kSOcMean = 23,
  // First of six consecutive rows, 24 to 29, which Ocean reads as pairs, one pair for each normal
  // component.
  kSOcW0 = 24,
  kSOcP0 = 30,
  kSOcP1 = 31,
  kSOcP2 = 32,
  kSOrf = 33,
};
// Character rows.
enum : int {
  kChLight = 0,
  kChKey = 1,
  kChAmb = 2,
  // First of nine consecutive rows, 3 to 11, holding one colour coefficient each. Families 6 and 7
  // instead read this row as the highlight colour, with its exponent in the fourth value.
  kChSh0 = 3,
  kChTintA = 12,
  kChTintB = 13,
  kChMisc = 14,
  kChKs = 15,
  kChRs = 16,
  kChRim = 17,
  kChRows = 18,
};

// In HDR the linear value passes through with negatives removed. Otherwise a tone curve and a
// square root are applied: x = 0.5 gives t = 0.5, tone = 1 - 0.25 = 0.75 and 1.41 * sqrt(0.375) =
// 0.863. The reduced curve differs only above 1, where it stays at 0.997 instead of climbing to 1.
inline float EncodeOne(float x, bool hdr, bool reduced) {
  if (hdr) return reduced ? std::min(std::max(x, 0.0f), 1.0f) : std::max(x, 0.0f);
  const float t = Sat(1.0f - x);
  const float tone = reduced ? 1.0f - t * t : std::max(0.25f * x + 0.75f, 1.0f) - t * t;
  return Sat(1.41f * std::sqrt(std::max(0.5f * tone, 0.0f)));
}
// Undoes EncodeOne for a value that is already display-encoded, so both kinds of output agree in
// an HDR target. For 0.863, m is 0.75 and the result 1 - sqrt(0.25) = 0.5. From m = 1 up it
// inverts the linear part of the curve, so c = 1 gives about 1.024.
inline float PassOne(float c, bool hdr) {
  if (!hdr) return c;
  const float m = c * c * 2.0f / (1.41f * 1.41f);
  return m < 1.0f ? 1.0f - std::sqrt(Sat(1.0f - m)) : 4.0f * m - 3.0f;
}
inline Row Encoded(V3 x, float a, bool hdr, bool reduced = false) {
  return {EncodeOne(x.x, hdr, reduced), EncodeOne(x.y, hdr, reduced), EncodeOne(x.z, hdr, reduced),
          a};
}
inline Row Passed(V3 c, float a, bool hdr) {
  return {PassOne(c.x, hdr), PassOne(c.y, hdr), PassOne(c.z, hdr), a};
}

// The code is stored as a float, so a match allows less than half a unit either way.
inline bool Family(const Pixel& p, float code) { return std::fabs(p.cam_pos[3] - code) < 0.5f; }
inline bool LayerOn(const Pixel& p, int bit) { return p.mask < 0 || (p.mask & bit) != 0; }

struct Frame {
  V3 t, b;
};

// Solves for the directions in which u and v grow, from the position and uv derivatives.
// Uncalibrated, both axes share one scale and keep their relative lengths; calibrated, each is
// normalized and the tangent is negated. With n = +z, dpx = +x, dpy = +y and u, v growing along x,
// y, the calibrated tangent is -x and the uncalibrated one +x. The 1e-12 floor turns zero uv
// derivatives into zero axes instead of a division by zero.
inline Frame ScreenFrame(const Pixel& p, V3 n, bool calibrated = true) {
  const V3 a = Cross(p.dpy, n), b = Cross(n, p.dpx);
  const V3 t = a * p.duvx[0] + b * p.duvy[0];
  const V3 bt = a * p.duvx[1] + b * p.duvy[1];
  if (!calibrated) {
    const float scale = 1.0f / std::sqrt(std::max(std::max(Dot(t, t), Dot(bt, bt)), 1e-12f));
    return {t * scale, bt * scale};
  }
  return {-t * (1.0f / std::sqrt(std::max(Dot(t, t), 1e-12f))),
          bt * (1.0f / std::sqrt(std::max(Dot(bt, bt), 1e-12f)))};
}

// Replaces both axes when the pixel supplies one, and otherwise returns the screen-derived frame
// untouched. The slice's kSV2 value scales the tangent, so its sign can mirror the frame.
inline Frame KdAxes(const Pixel& p, Frame f, V3 n) {
  if (p.frame[3] > 0.1f) {
    f.b = Normalize({p.frame[0], p.frame[1], p.frame[2]});
    f.t = Cross(f.b, n) * ((p.frame[3] > 0.6f ? 1.0f : -1.0f) * p.s[kSV2][0]);
  }
  return f;
}

// Only the side of each axis on which the light lies matters, not its angle. An unperturbed v =
// (0, 0, 1) leaves 0.39 * 2.39562 = 0.93429, the same as kFlatKd.
inline float TangentKd(V3 v, Frame f, V3 l) {
  return (v.x * 0.58f * Sign(Dot(f.t, l)) + v.y * 0.62f * Sign(Dot(f.b, l)) + v.z * 0.39f) *
         2.39562f;
}

// A missing vertex normal arrives as zero, so a squared length of 0.01 or less falls back to the
// face normal from the position derivatives.
inline V3 ShadingNormal(const Pixel& p) {
  return Dot(p.normal, p.normal) > 0.01f ? Normalize(p.normal) : Normalize(Cross(p.dpx, p.dpy));
}

struct Fog {
  V3 color;
  float factor;
};
// Returns the fog colour already multiplied by its amount, so callers compute lin * factor +
// color. With a fourth colour value of -1 and f = 0.25 the surface keeps 0.75 and a quarter of the
// fog colour is added.
inline Fog FogTail(const Pixel& p) {
  const Row& fp = p.s[kSFogp];
  float f = Sat(Length(p.rel_pos) * fp[0] + fp[1]);
  // Skipping the power at exponent 1 keeps f exactly 0 where there is no fog; otherwise the floor
  // keeps the base of pow above zero.
  if (fp[2] != 1.0f) f = std::pow(std::max(f, 0.000001f), fp[2]);
  return {Rgb(p.s[kSFogc]) * f, 1.0f + p.s[kSFogc][3] * f};
}

// Its length is about 1.04, not 1. Normalizing it would dim the highlights, and Sat in the users
// cuts off the excess.
const V3 kSpecLight = {-0.14f, 0.5f, 0.9f};
const V3 kSpecTint = {2.1f, 1.8f, 1.5f};
constexpr float kFlatKd = 0.93429f;

// Compares the view direction with the fixed light mirrored about w. The exponent runs from 10 to
// 300 as eccentricity goes from 0 to 1, so 0.5 gives 155.
inline float FixedPhong(V3 v, V3 w, float eccentricity) {
  const float b = Sat(Dot(v, -(kSpecLight - 2.0f * Dot(w, kSpecLight) * w)));
  return std::pow(std::max(b, 1e-6f), 10.0f + 290.0f * eccentricity);
}

// Used on texels as the decode to linear light, with a gamma of 2.
inline V3 Sq(V3 v) { return v * v; }

inline Row Sky(const Pixel& p) {
  // The sun gradient tap is the 1x1 decal texel.
  V3 lin = Sq(Rgb(p.diffuse));
  // Low decal alpha brightens the gradient: 0.24 divides by 0.25 and gives a factor of 4. The 0.01
  // limits the factor to 100 at alpha 0, and the saturate stops it from falling below 1.
  lin = lin + Sq(Rgb(p.decal)) * (1.0f / Sat(p.decal[3] + 0.01f));
  return Encoded(lin * (p.overlay[1] * p.misc[1]), 1.0f, p.hdr);
}

inline std::optional<Row> Prop(const Pixel& p, bool alpha_test) {
  // Material's general alpha test skips codes below -20.5, so the tested kind of prop does its own
  // here. An alpha of 30/255 just passes and 29/255 is discarded.
  if (alpha_test && p.diffuse[3] < 0.1176f) return std::nullopt;
  const V3 dl = Sq(Rgb(p.diffuse));
  const V3 n = ShadingNormal(p);
  // A bit set: 1 perturbs the normal, 2 adds the detail map to it, and 4 adds the highlight. With
  // no bits set the axes stay the world x and y.
  const int flags = static_cast<int>(std::round(p.misc[2]));
  const V3 l = Rgb(p.s[kSDynSun]);
  Frame axes = {{1, 0, 0}, {0, 1, 0}};
  if (flags != 0) axes = KdAxes(p, ScreenFrame(p, n), n);
  const V3 lt = {0.58f * Sign(Dot(axes.t, l)), 0.62f * Sign(Dot(axes.b, l)), 0.39f};
  V3 v = {0, 0, 1}, w = n;
  float kd = kFlatKd;
  if (flags & 1) {
    const V3 base = Rgb(p.normal_map);
    // A missing detail map counts as 0.5, which reduces 2 * base + 2 * 0.5 - 2 to the usual 2 *
    // base - 1.
    const float dx = (flags & 2) ? p.detail[0] : 0.5f, dy = (flags & 2) ? p.detail[1] : 0.5f;
    v = Normalize({2 * base.x + 2 * dx - 2, 2 * base.y + 2 * dy - 2, 2 * base.z - 1});
    w = Normalize(v.x * axes.t + v.y * axes.b + v.z * n);
    kd = Dot(v, lt) * 2.39562f;
  }
  const float n_dot_l = Dot(w, l);
  const float key = Sat(n_dot_l);
  // Bounce light comes from the sun direction turned half round about the vertical axis, so it
  // fills the side that faces away from the sun.
  const float bounce = Sat(Dot(w, {-l.x, l.y, -l.z}));
  const float world = 1.0f;  // no case binds the baked shade map
  // As world is 1 the max is at least 1, which leaves shadow as 1 on the side facing the sun and 0
  // on the other.
  const float shadow = std::min(n_dot_l >= 0.0f ? 1.0f : 0.0f, std::max(world, p.s[kSDynMisc][1]));
  const V3 lighting = Splat(key * shadow + bounce * p.s[kSDynAmb][3]) + Rgb(p.s[kSDynAmb]);
  V3 lin = lighting * kd * dl;
  if (flags & 4) {
    const V3 e = -Normalize(p.rel_pos);
    float b;
    // Tested props reflect the fixed light in world space. The others work in tangent space, with
    // the same sign-adjusted vector lt that the diffuse term uses.
    if (alpha_test) {
      b = Sat(Dot(e, -Reflect(kSpecLight, w)));
    } else {
      const V3 et = Normalize({Dot(e, axes.t), Dot(e, axes.b), Dot(e, n)});
      b = Sat(Dot(et, -Reflect(lt, v)));
    }
    const float ks = b > 0.0f ? std::pow(b, 10.0f + 290.0f * p.spec[1]) : 0.0f;
    lin = lin + kSpecTint * (ks * shadow * p.spec[0]);
  }
  const Fog fog = FogTail(p);
  // Fog is added before the last multiplication, so the exposure value scales surface and fog
  // together.
  return Encoded((lin * (fog.factor * p.s[kSDynMisc][0]) + fog.color) * p.s[kSDynSun][3], 1.0f,
                 p.hdr);
}

// Rebuilds z from the unit length of the normal. The saturate matters for texels outside the unit
// circle: 0.8 and 0.8 would leave 1 - 1.28, a negative root.
inline V3 NormalMapped(float mx, float my, Frame f, V3 cn) {
  return Normalize(mx * f.t + my * f.b + cn * std::sqrt(Sat(1.0f - mx * mx - my * my)));
}

// A texel with green above the threshold is used as a plain colour; otherwise red and blue weigh
// two tints. The input is already squared, so 0.001225 corresponds to a raw green of 0.035.
inline V3 Selection(const Pixel& p, V3 dl) {
  return dl.y > 0.001225f ? dl : Rgb(p.ch[kChTintA]) * dl.x + Rgb(p.ch[kChTintB]) * dl.z;
}

// The families share one set of rows but read them differently: kChTintB is the second tint for 3
// and 6, but the rim colour for 4 and 5. No branch applies fog, and the fourth value of kChKey
// scales the result, with a floor of 0.01.
inline Row Character(const Pixel& p) {
  const Row* ch = p.ch;
  const V3 l = Rgb(ch[kChLight]);
  const V3 cn = ShadingNormal(p);
  const float n_dot_l = Sat(Dot(cn, l));
  const V3 v = -Normalize(p.rel_pos);
  V3 dl = Sq(Rgb(p.diffuse));
  V3 lin;
  float alpha = 1.0f;
  if (Family(p, 6) || Family(p, 7)) {
    const bool glass = Family(p, 7);
    const V3 selection = glass ? Rgb(ch[kChTintA]) : Selection(p, dl);
    V3 vn = cn;
    if (p.overlay[2] > 0.5f) {
      // This normal map keeps x and y in red and green and uses the uncalibrated frame, while the
      // general branch below reads x from alpha and uses the calibrated one.
      vn = NormalMapped(p.macro[0] * 2 - 1, p.macro[1] * 2 - 1, ScreenFrame(p, cn, false), cn);
    }
    const float u = Dot(vn, l);
    const V3 r = l - 2.0f * u * vn;
    // Without the test on u a surface turned away from the light could still show a highlight. The
    // exponent floor of 1 keeps a zero row from making the power 1 everywhere.
    const float spec = u < 0.0f ? 0.0f : std::pow(Sat(Dot(v, -r)), std::max(ch[kChSh0][3], 1.0f));
    const float fresnel = std::pow(1.0f - Sat(Dot(vn, v)), std::max(ch[kChLight][3], 1.0f));
    const V3 cube = p.overlay[1] > 0.5f ? Sq(Rgb(p.cube)) : V3{};
    const float gloss = glass ? 1.0f : p.diffuse[3] * p.diffuse[3];
    lin = selection * (Rgb(ch[kChKey]) * Sat(u) + Rgb(ch[kChAmb])) +
          (Rgb(ch[kChSh0]) * spec + cube) * (fresnel * gloss);
    alpha = ch[kChMisc][0];
  } else if (Family(p, 4) || Family(p, 5)) {
    const float fresnel = std::pow(1.0f - Sat(Dot(cn, v)), std::max(ch[kChLight][3], 1.0f));
    // The light wraps round the form: n_dot_l is already clamped at 0, so the unlit side still
    // receives 0.25 of the key plus the ambient value.
    const V3 light = Rgb(ch[kChKey]) * (Sat(0.75f * n_dot_l + 0.25f) + ch[kChAmb][3]) +
                     Rgb(ch[kChTintB]) * (fresnel * Sat(1.75f * n_dot_l + 0.25f));
    lin = dl * light;
    alpha = Sat(p.decal[0] * ch[kChTintB][3]);
  } else if (Family(p, 3)) {
    lin = Selection(p, dl) * (Rgb(ch[kChKey]) * n_dot_l + Rgb(ch[kChAmb]));
    alpha = ch[kChMisc][0];
  } else {
    V3 vn = cn;
    if (p.overlay[2] > 0.5f) {
      vn = NormalMapped(p.macro[3] * 2 - 1, p.macro[1] * 2 - 1, ScreenFrame(p, cn), cn);
    }
    const float u = Dot(vn, l);
    const float key = Sat(u);
    if (ch[kChTintA][3] > 0.0f) dl = dl * Rgb(ch[kChTintA]);
    // The order must match the coefficient rows from kChSh0 on. No basis constants appear here, so
    // they have to be part of the coefficients already.
    const float sh[9] = {1.0f,        vn.x,        vn.y,
                         vn.z,        vn.x * vn.z, vn.z * vn.y,
                         vn.y * vn.x, vn.z * vn.z, vn.x * vn.x - vn.y * vn.y};
    V3 irradiance;
    for (int k = 0; k < 9; ++k) irradiance = irradiance + Rgb(ch[kChSh0 + k]) * sh[k];
    V3 light = Rgb(ch[kChKey]) * key + Sat(irradiance) * ch[kChAmb][3];
    V3 spec;
    // A zero exponent in kChKs switches off both highlights and also the rim light that is added
    // to the diffuse light.
    if (ch[kChKs][3] > 0.0f) {
      const float fb = 1.0f - Sat(Dot(vn, v));
      const float key_fresnel = std::pow(std::max(fb, 1e-6f), ch[kChRim][3]);
      const float rim_fresnel = std::pow(std::max(fb, 1e-6f), ch[kChMisc][3]);
      // Flips the key light horizontally, flattens its height to a fifth and pushes it away from
      // the viewer, giving a light from behind for the rim terms.
      const V3 rd = Normalize(l * V3{-1.0f, 0.2f, -1.0f} - v);
      light = light + Rgb(ch[kChRim]) * Sat(rim_fresnel * Sat(Dot(vn, rd)));
      const float key_spec =
          u < 0.0f ? 0.0f : std::pow(Sat(Dot(v, -(l - 2.0f * u * vn))), ch[kChKs][3]);
      const float rim_spec =
          std::pow(Sat(Dot(v, -(rd - 2.0f * Dot(vn, rd) * vn))), ch[kChRs][3]) * rim_fresnel;
      // The highlight mask comes from decal red, is zero, or comes from diffuse alpha, depending
      // on overlay[3]; it is then squared like a colour texel.
      float mask = p.overlay[3] > 2.5f ? p.decal[0] : (p.overlay[3] > 1.5f ? 0.0f : p.diffuse[3]);
      mask *= mask;
      spec = Sat((Rgb(ch[kChKs]) * (key_spec * key_fresnel) + Rgb(ch[kChRs]) * rim_spec) * mask);
    }
    lin = dl * light + spec;
    // Values up to 0.25 mean no scaling, so a row left at zero does not turn the character black.
    if (ch[kChTintB][3] > 0.25f) lin = lin * ch[kChTintB][3];
    alpha = ch[kChMisc][0];
    if (ch[kChMisc][2] > 0.5f) alpha *= Sat(p.decal[0]);
  }
  return Encoded(lin * std::max(ch[kChKey][3], 0.01f), alpha, p.hdr);
}

// The decoded lightmap is capped at 1 plus the slice colour only when tint[0] is positive.
inline V3 LightmapLight(const Pixel& p, V3 lm) {
  const V3 lit = Sq(lm);
  return p.tint[0] > 0.0f ? Min(lit, Splat(1.0f) + Rgb(p.s[kSColor])) : lit;
}

// Projects world up onto the surface and points the tangent toward +x, so normals +z and -z both
// get tangent +x and bitangent +y. Nearly horizontal surfaces, where the projection is 0.05 long
// or less, keep the fixed axes because its direction is unstable there.
inline Frame WorldUp(V3 w) {
  Frame f = {{1, 0, 0}, {0, 1, 0}};
  V3 b2 = V3{0, 1, 0} - w * w.y;
  if (Length(b2) > 0.05f) {
    b2 = Normalize(b2);
    const V3 t2 = Cross(b2, w);
    f.t = t2 * (t2.x >= 0.0f ? 1.0f : -1.0f);
    f.b = b2 * (b2.y >= 0.0f ? 1.0f : -1.0f);
  }
  return f;
}

// The reflective normal map around w; nt out.
inline V3 ReflectiveNormal(const Pixel& p, V3 w, Frame up, V3* nt_out) {
  // misc[0] packs two trims as thousands and remainder, each offset by 500. For 512490, k is 512
  // and the remainder 490, so trim_y is 0.012 and trim_x is -0.010; 500500 means no trim.
  const float k = std::floor(p.misc[0] / 1000.0f);
  const float trim_x = (p.misc[0] - 1000.0f * k - 500.0f) * 0.001f;
  const float trim_y = (k - 500.0f) * 0.001f;
  const V3 nt = {2 * p.normal_map[0] - 1 + trim_x, 2 * p.normal_map[1] - 1 + trim_y,
                 2 * p.normal_map[2] - 1};
  if (nt_out) *nt_out = nt;
  // The floor on z keeps the bent normal on the outer side of the surface. The caller gets nt as
  // decoded, without normalization.
  return Normalize(nt.x * up.t + nt.y * up.b + w * std::max(nt.z, 0.05f));
}

inline Row Environment(const Pixel& p, int family) {
  V3 dl = Sq(Rgb(p.diffuse));
  const bool decals = LayerOn(p, 256);
  V3 ov = Splat(1.0f);
  if (p.overlay[2] > 0.0f && family < 13 && decals) {
    ov = Sat((Rgb(p.macro) - Splat(0.5f)) * p.overlay[1] + Splat(0.5f));
  }
  if ((family == 3 || family == 4) && p.overlay[3] > 0.5f && decals) {
    dl = Lerp(dl, Sq(Rgb(p.decal)), p.decal[3]);
  }
  const V3 colour = dl * ov;
  const V3 lm = Rgb(p.lightmap);
  // misc[2] has two meanings: a bit set for families 1 to 4 and a single mode number for the
  // higher ones. Because of this, flags is forced to 0 below for families above 4.
  const int mode = static_cast<int>(std::round(p.misc[2]));
  if (family > 4) {
    if (mode == 7) return Passed(lm, 1.0f, p.hdr);
    if (mode == 8) {
      return Passed({16 * p.uv2[0] - std::floor(16 * p.uv2[0]),
                     16 * p.uv2[1] - std::floor(16 * p.uv2[1]), 0.0f},
                    1.0f, p.hdr);
    }
    if (mode == 9) return Passed({p.tint[0], 0.0f, 1.0f - p.tint[0]}, 1.0f, p.hdr);
  }
  const V3 ll = LightmapLight(p, lm);
  const int flags = family <= 4 ? mode : 0;
  float kd = kFlatKd;
  V3 w = ShadingNormal(p);
  V3 raw = {0, 0, 1}, v = raw;
  if (flags & 1) {
    const float dx = (flags & 2) ? p.detail[0] : 0.5f, dy = (flags & 2) ? p.detail[1] : 0.5f;
    raw = {2 * p.normal_map[0] + 2 * dx - 2, 2 * p.normal_map[1] + 2 * dy - 2,
           2 * p.normal_map[2] - 1};
    // Family 2 keeps the decoded length, which therefore scales its diffuse term.
    v = family == 2 ? raw : Normalize(raw);
  }
  const bool reflective_map = p.overlay[3] > 3.5f && mode != 3;
  Frame up = {{1, 0, 0}, {0, 1, 0}};
  // Both frames are built from the undisturbed normal, so they must be computed before w is bent
  // below.
  const Frame screen = ScreenFrame(p, w);
  if ((flags & 1) || reflective_map) up = WorldUp(w);
  const Frame kd_axes = KdAxes(p, screen, w);
  const V3 sun = Rgb(p.s[kSSun]);
  if (flags & 1) {
    w = Normalize(raw.x * kd_axes.t + raw.y * kd_axes.b + w * std::max(raw.z, 0.05f));
    kd = TangentKd(v, kd_axes, sun);
  }
  if (reflective_map) {
    V3 nt;
    w = ReflectiveNormal(p, w, up, &nt);
    kd = TangentKd(family == 5 ? Normalize(nt) : nt, kd_axes, sun);
  }
  // Family 13 multiplies its colour by alpha instead of the tangent diffuse term, and later writes
  // the squared alpha.
  V3 lin = family == 13 ? ll * colour * p.diffuse[3] : ll * colour * kd;
  const V3 view = -Normalize(p.rel_pos);
  if (p.overlay[3] > 2.5f) {
    const V3 m = Rgb(p.decal);
    if (mode != 5) lin = lin + kSpecTint * (FixedPhong(view, w, m.y) * ll.y * m.x);
    if ((family == 5 || family == 6 || family == 13) && mode != 5 && mode != 1) {
      const V3 cube = Rgb(p.cube);
      // Strong reflectors keep part of their reflection in dark lightmap areas: the lift starts at
      // m.z = 0.65 and reaches its full 0.3 at 0.9.
      const float lift = 0.3f * Sat(4.0f * m.z - 2.6f);
      lin = lin + cube * ((ll.y + lift * (1.0f - ll.y)) * m.z * 1.5f);
      // Mode 4 throws away all lighting so far and shows just the squared cube texel, though fog
      // and exposure still follow.
      if (mode == 4) lin = cube * cube;
    }
  }
  if (flags & 4) lin = lin + kSpecTint * (FixedPhong(view, w, p.spec[1]) * ll.y * p.spec[0]);
  float alpha = 1.0f;
  if (family == 13) alpha = p.diffuse[3] * p.diffuse[3];
  if (family == 7 || family == 8) alpha = p.diffuse[3];
  const Fog fog = FogTail(p);
  return Encoded((lin * (fog.factor * p.s[kSEnv][0]) + fog.color) * p.s[kSSun][3], alpha, p.hdr,
                 family == 8);
}

// Takes families 9 to 12 and 14. Family 12 matches no branch and stays plain squared diffuse with
// fog. The lightmap of 9 and 10 is held above a floor from the slice, so they never go fully dark
// while that floor is positive.
inline Row Unshadowed(const Pixel& p, int family) {
  const V3 dl = Sq(Rgb(p.diffuse));
  V3 lin = dl;
  float alpha = 1.0f;
  const Row& env = p.s[kSEnv];
  if (family == 9 || family == 10) {
    lin = dl * Max(Sq(Rgb(p.lightmap)), Splat(env[2])) * env[1];
    if (family == 9) lin = lin * env[3];
    alpha = p.diffuse[3];
  } else if (family == 11) {
    lin = dl * p.s[kSFogp][3];
  } else if (family == 14) {
    lin = dl * p.misc[2];
  }
  const Fog fog = FogTail(p);
  return Encoded((lin * fog.factor + fog.color) * p.s[kSSun][3], alpha, p.hdr);
}

// Flowing water's normal and its tangent-space ripple v.
inline V3 WaterNormal(const Pixel& p, V3* v_out) {
  const Row* s = p.s;
  const V3 r = Rgb(p.macro);
  const V3 s3 = 4.0f * r - Splat(2.0f);
  // The scaled ripple must not be zero: a texel of exactly 0.5 in every channel would normalize a
  // zero vector.
  const V3 v = Normalize({s3.x * s[kSWat0][0], s3.y * s[kSWat0][2], s3.z * s[kSWat0][3]});
  if (v_out) *v_out = v;
  const V3 ng = ShadingNormal(p);
  Frame f = ScreenFrame(p, ng);
  if (p.frame[3] > 0.1f) {
    f.t = Normalize({p.frame[0], p.frame[1], p.frame[2]});
    f.b = Cross(ng, f.t) * (p.frame[3] > 0.6f ? 1.0f : -1.0f);
  }
  return Normalize(v.x * f.t + v.y * f.b + v.z * ng);
}

inline Row FlowingWater(const Pixel& p) {
  const Row* s = p.s;
  const V3 dl = Sq(Rgb(p.diffuse));
  const V3 w = WaterNormal(p, nullptr);
  const V3 ll = LightmapLight(p, Rgb(p.lightmap));
  const V3 sun = Rgb(s[kSSun]);
  // Uses the world components of w and the sun's signs directly, where TangentKd would measure
  // against surface axes.
  const float kd = (w.x * 0.58f * Sign(sun.x) + w.y * 0.62f * Sign(sun.y) + w.z * 0.39f) * 2.39562f;
  V3 lin = ll * dl * kd;
  float mx = 0.0f, my = 0.0f;
  if (p.overlay[0] > 0.0f) {
    // Decal red masks the highlight and decal blue the reflection, each only above a threshold
    // from the slice.
    mx = Sat(p.decal[0] - s[kSWat3][1]);
    my = Sat(p.decal[2] - s[kSWat3][1]);
  }
  const V3 view = -Normalize(p.rel_pos);
  const V3 r = 2.0f * Dot(w, sun) * w - sun;
  const float ks = std::pow(std::max(Sat(Dot(view, r)), 1e-6f), s[kSWat3][2]);
  const V3 spec = kSpecTint * (ks * mx * Sat(ll.y - 0.1f));
  const V3 cube = p.overlay[1] > 0.0f ? Rgb(p.cube) : V3{};
  const V3 reflection = cube * ((ll.y + 0.3f * Sat(4.0f * my - 2.6f) * (1.0f - ll.y)) * my * 1.5f);
  lin = lin + spec + reflection;
  const Fog fog = FogTail(p);
  // Alpha follows the green of highlight plus reflection and has a minimum, so glints become more
  // opaque while the water's body colour has no effect on it.
  return Encoded((lin * (fog.factor * s[kSWat0][1]) + fog.color) * s[kSSun][3],
                 std::max((spec + reflection).y, s[kSWat3][3]), p.hdr);
}

inline float Dot4(const Row& a, const Row& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
}

inline Row Ocean(const Pixel& p) {
  const Row* s = p.s;
  Row a, b;
  for (int c = 0; c < 4; ++c) {
    a[c] = p.macro[c] * 2 - 1;
    b[c] = p.detail[c] * 2 - 1;
  }
  // Rebuilds the normal from eight compressed coefficients: each component is a dot product over
  // two rows plus the mean, then mapped from 0..1 to -1..1.
  const V3 pca = V3{Dot4(a, s[kSOcW0]) + Dot4(b, s[kSOcW0 + 1]),
                    Dot4(a, s[kSOcW0 + 2]) + Dot4(b, s[kSOcW0 + 3]),
                    Dot4(a, s[kSOcW0 + 4]) + Dot4(b, s[kSOcW0 + 5])} *
                     2.0f +
                 Rgb(s[kSOcMean]) * 2.0f - Splat(1.0f);
  const float o = p.overlay[2] > 0.0f ? p.spec[0] : 1.0f;
  const float tone_down = 2.0f * s[kSOcP1][2] * Sat(Dot4(b, s[kSOcW0 + 5]) + o);
  V3 nt = Normalize(Lerp({0, 0, 1}, pca, tone_down));
  // Makes every component positive and at least 0.001 before renormalizing. The horizontal axis u
  // built below then never has zero length.
  nt = Normalize(Max({std::fabs(nt.x), std::fabs(nt.y), std::fabs(nt.z)}, Splat(0.001f)));
  // Swaps y and z, as the map's normal points along z while up in the world is y.
  const V3 n = {nt.x, nt.z, nt.y};
  const V3 e = -Normalize(p.rel_pos);
  const V3 cube = p.overlay[1] > 0.0f ? Rgb(p.cube) : V3{};
  const V3 reflection = cube * Sq(Rgb(p.lightmap));
  // Reflectance is 0.25 looking straight down the normal and rises to 1 at grazing angles; a
  // cosine of 0.5 gives about 0.273.
  const float fresnel = 0.25f + 0.75f * std::pow(1.0f - std::fabs(Dot(n, e)), 5.0f);
  const V3 sun = Rgb(s[kSSun]);
  const V3 u = Normalize({-n.z, 0.0f, n.x});
  const V3 wv = Cross(n, u);
  const float ax = s[kSOcP2][2] / s[kSOcP2][0], ay = s[kSOcP2][2] / s[kSOcP2][1];
  const V3 h = Normalize(sun + e);
  // The Ward highlight's divisor, with 12.566371 as 4 pi. The absolute value keeps the root real
  // when the sun or the viewer is behind the surface, and the floor in the next step prevents
  // division by zero.
  const float denominator = std::sqrt(std::fabs(Dot(n, sun) * Dot(n, e))) * 12.566371f * ax * ay;
  const float hu = Dot(h, u) / ax, hw = Dot(h, wv) / ay;
  const float ward =
      std::exp(-2.0f * (hu * hu + hw * hw) / (1.0f + Dot(h, n))) / std::max(denominator, 1e-6f);
  const V3 colour = reflection * fresnel + Rgb(s[kSOcP0]) * ward;
  const Fog fog = FogTail(p);
  return Encoded((colour * (fog.factor * s[kSOcP1][1]) + fog.color) * s[kSSun][3], 1.0f, p.hdr);
}

inline Row OceanSheet(const Pixel& p) {
  const Row& orf = p.s[kSOrf];
  const V3 colour = Sq(Rgb(p.diffuse)) * orf[0];
  // Adding the camera height to the relative position gives the world height, which fades alpha
  // from 0 at orf[2] to 1 at orf[1]. With limits 0 and 2, a height of 0.5 gives 0.25; equal limits
  // act as a step.
  const float alpha =
      Sat((p.rel_pos.y + p.cam_pos[1] - orf[2]) / std::max(orf[1] - orf[2], 0.0001f));
  const Fog fog = FogTail(p);
  return Encoded((colour * fog.factor + fog.color) * p.s[kSSun][3], alpha, p.hdr);
}

inline V3 LegacyWaterNormal(const Pixel& p) {
  // Only the ripple map taps (overlay.z > 0) are modelled.
  const float rx = 2 * p.macro[0] - 1, ry = 2 * p.macro[1] - 1;
  return Normalize({0.4f * rx, 2.0f, 0.4f * ry});
}

// Blends in linear light and returns to encoded values with the square root, so its result belongs
// in Passed. The max with zero keeps a negative fog colour from reaching that root.
inline V3 FadeTowardFog(const Pixel& p, V3 colour) {
  float fade = Sat(Length(p.rel_pos) * p.misc[1] + p.misc[2]);
  if (p.misc[3] != 1.0f) fade = std::pow(std::max(fade, 0.0001f), p.misc[3]);
  return Sqrt(Max(Sq(colour) * Sat(1.0f + fade * p.mat_tint[3]) + Rgb(p.mat_tint) * fade, V3{}));
}

// Works on encoded texels without squaring them and reads neither slice nor character rows.
// misc[0] picks the kind: 0 is opaque, up to 1.5 is blended, and above that is water.
inline Row Legacy(const Pixel& p) {
  V3 albedo = Rgb(p.diffuse);
  if (LayerOn(p, 256)) {
    if (p.overlay[3] > 0.0f) albedo = Lerp(albedo, Rgb(p.decal), p.decal[3]);
    if (p.overlay[2] > 0.0f && p.misc[0] < 1.5f) {
      albedo = albedo * Lerp(Splat(1.0f), Sqrt(Rgb(p.macro)), p.overlay[1] * p.macro[3]);
    }
  }
  V3 light;
  if (p.tint[2] > 0.0f) {
    light = Splat(1.0f);
  } else if (p.tint[0] > 0.0f) {
    light = Rgb(p.lightmap) * 2.0f;
  } else {
    // The absolute value lights both sides alike, and the result stays between 0.75 and 1.1.
    light = Splat(std::fabs(Dot(ShadingNormal(p), Normalize({0.4f, 0.8f, 0.3f}))) * 0.35f + 0.75f);
  }
  V3 colour = albedo * light;
  // The tint applies only to opaque surfaces, because the other two kinds use mat_tint as their
  // fog colour.
  if (p.mat_tint[3] > 0.0f && p.misc[0] == 0.0f) colour = colour * Rgb(p.mat_tint);
  if (p.misc[0] > 1.5f) {
    const V3 w = LegacyWaterNormal(p);
    const V3 v = -Normalize(p.rel_pos);
    const float rim = 1.0f - Sat(Dot(v, w));
    V3 body = p.overlay[3] > 0.5f ? V3{} : Sq(albedo) * 0.6f;
    const V3 environment =
        p.overlay[1] > 0.0f ? Rgb(p.cube) : Rgb(p.mat_tint) * 0.5f + Splat(0.06f);
    body = body + environment * (0.55f + 0.45f * rim * rim * rim);
    return Passed(FadeTowardFog(p, body), 1.0f, p.hdr);
  }
  if (p.misc[0] > 0.0f) {
    // The colour is multiplied by alpha before the fade, and the alpha written out is squared.
    return Passed(FadeTowardFog(p, colour * p.diffuse[3]), p.diffuse[3] * p.diffuse[3], p.hdr);
  }
  return Passed(colour, 1.0f, p.hdr);
}

// The material of one pixel; nullopt: discarded.
inline std::optional<Row> Material(const Pixel& p) {
  if (p.tint[3] > 0.0f) return Passed(Rgb(p.tint), p.tint[3], p.hdr);
  const float code = p.cam_pos[3];
  const float a = p.diffuse[3];
  const bool never_tested = code > -14.5f && code < -12.5f;
  // Family 13 and codes below -20.5 skip this test, as do pixels with tint[1] set or overlay[3] at
  // 0.5 or more.
  if (p.tint[1] == 0.0f && p.overlay[3] < 0.5f && code > -20.5f && !never_tested) {
    if (p.misc[0] > 0.0f) {
      // Compares the squared alpha, the same value the blended branch of Legacy writes; the limit
      // corresponds to a raw alpha of about 0.25.
      if (a * a < 0.0627f) return std::nullopt;
    } else if (a < (code < -0.5f ? 0.1176f : 0.35f)) {
      return std::nullopt;
    }
  }
  if (Family(p, -40)) return Sky(p);
  if (Family(p, -21) || Family(p, -22)) return Prop(p, Family(p, -22));
  if (code > 0.5f) return Character(p);
  if (Family(p, -30)) return FlowingWater(p);
  if (Family(p, -31)) return Ocean(p);
  if (Family(p, -32)) return OceanSheet(p);
  if (code < -0.5f) {
    // Turns a negative code into the nearest positive whole number, so -5 becomes 5. Numbers that
    // neither range accepts, such as 15, fall through to Legacy, as do codes near 0.
    const int family = static_cast<int>(std::floor(-code + 0.5f));
    if ((family >= 9 && family <= 12) || family == 14) return Unshadowed(p, family);
    if ((family >= 1 && family <= 8) || family == 13) return Environment(p, family);
  }
  return Legacy(p);
}

}  // namespace sorvane::native_scene::material_reference

#endif  // SORVANE_TESTS_RENDERER_SCENE_MATERIAL_REFERENCE_H_
