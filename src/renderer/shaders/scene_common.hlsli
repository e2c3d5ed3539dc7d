// The scene shader's interface, shared by "scene.hlsl" and everything that
// draws scene geometry (shadow casters, the reflection G-buffer, test
// entries): the 56-byte vertex, the per-draw block C (52 root constants),
// the frame slice S, the character rows CH, textures, samplers, the vertex
// stage, the showcase mask and the output encodings.

#ifndef SCENE_COMMON_HLSLI
#define SCENE_COMMON_HLSLI

cbuffer C : register(b0) {
  // Row-major, row-vector convention (translation in row 3).
  float4 world0;
  float4 world1;
  float4 world2;
  float4 world3;
  // World x view x projection; view x projection for skinned items.
  float4 mvp0;
  float4 mvp1;
  float4 mvp2;
  float4 mvp3;
  float4 tint;
  float4 cam_pos;   // w: shading family code
  float4 mat_tint;  // head-masked draws: the 128-bit bone mask
  float4 overlay;
  float4 misc;
};

cbuffer S : register(b1) {
  float4 sh_x;
  float4 sh_y;
  float4 sh_z;
  float4 sh_c1;
  float4 sh_c2;
  float4 sh_color;
  float4 sh_misc;
  float4 sh_sun;
  float4 sh_env;
  float4 sh_fogp;
  float4 sh_fogc;
  float4 dyn_sun;
  float4 dyn_amb;
  float4 dyn_misc;
  float4 sh_char;
  float4 sh_v2;
  float4 dyn_wsx;
  float4 dyn_wsy;
  float4 dyn_wsz;
  float4 wat_p0;
  float4 wat_p1;
  float4 wat_p2;
  float4 wat_p3;
  float4 oc_mean;
  float4 oc_w0;
  float4 oc_w1;
  float4 oc_w2;
  float4 oc_w3;
  float4 oc_w4;
  float4 oc_w5;
  float4 oc_p0;
  float4 oc_p1;
  float4 oc_p2;
  float4 orf;
  float4 sh_pcss;
  float4 sh_pcss2;
  float4 nsm_x;
  float4 nsm_y;
  float4 nsm_z;
  float4 nsm_p;
  float4 nsm_p2;
};

cbuffer CH : register(b2) {
  float4 ch_light;
  float4 ch_key;
  float4 ch_amb;
  float4 ch_sh[9];
  float4 ch_tintA;
  float4 ch_tintB;
  float4 ch_misc;
  float4 ch_ks;
  float4 ch_rs;
  float4 ch_rim;
};

Texture2D diffuse_tex : register(t0);
Texture2D lightmap_tex : register(t1);
// Three float4 rows per bone: the 3x4 column-vector affine transform.
StructuredBuffer<float4> bone_palette : register(t2);
Texture2D macro_tex : register(t3);
Texture2D decal_tex : register(t4);
Texture2D normal_tex : register(t5);
TextureCube env_cube : register(t6);
Texture2D shadow_atlas : register(t7);
Texture2D detail_tex : register(t8);
Texture2D spec_tex : register(t9);
Texture2D static_sun_map : register(t10);

SamplerState aniso_wrap : register(s0);
SamplerState linear_clamp : register(s1);

struct SceneVsIn {
  float3 position : POSITION0;
  float2 uv : TEXCOORD0;
  float2 uv2 : TEXCOORD1;
  float4 weights : BLENDWEIGHT0;
  uint4 indices : BLENDINDICES0;
  float3 normal : NORMAL0;
  float2 uv3 : TEXCOORD2;
};

struct SceneVsOut {
  float4 position : SV_Position;
  // World position minus cam_pos.xyz: absolute positions ruin derivatives.
  float3 rel_pos : TEXCOORD0;
  float2 uv : TEXCOORD1;
  float2 uv2 : TEXCOORD2;
  float3 normal : TEXCOORD3;
  float2 uv3 : TEXCOORD4;
  // xyz world binormal, w the raw handedness sentinel.
  float4 frame : TEXCOORD5;
  float head_mask : TEXCOORD6;
};

// Shading family codes are tested with half-unit margins.
bool FamilyIs(float code) { return abs(cam_pos.w - code) < 0.5; }

float3 WorldDir(float3 v) { return v.x * world0.xyz + v.y * world1.xyz + v.z * world2.xyz; }

SceneVsOut SceneVertex(SceneVsIn input) {
  float4 p = float4(input.position, 1.0);
  float3 n = input.normal;
  float weight_sum = input.weights.x + input.weights.y + input.weights.z + input.weights.w;
  bool head_masked = misc.x < -0.5;
  float head_weight = 0.0;
  bool skinned = tint.y > 0.0 && weight_sum > 0.001;
  if (skinned) {
    float3 sp = 0.0;
    float3 sn = 0.0;
    [unroll] for (int k = 0; k < 4; ++k) {
      float w = input.weights[k];
      // An unused influence adds nothing; its bone number may be any byte,
      // past the palette the draw bound, so it is not read.
      if (w <= 0.0) continue;
      uint bone = input.indices[k];
      uint r = bone * 3u;
      float4 r0 = bone_palette[r];
      float4 r1 = bone_palette[r + 1u];
      float4 r2 = bone_palette[r + 2u];
      sp += w * float3(dot(p, r0), dot(p, r1), dot(p, r2));
      sn += w * float3(dot(n, r0.xyz), dot(n, r1.xyz), dot(n, r2.xyz));
      if (head_masked && w > 0.001 && bone < 128u) {
        uint4 mask = asuint(mat_tint);
        uint group = bone >> 5u;
        uint word = group == 0u ? mask.x : group == 1u ? mask.y : group == 2u ? mask.z : mask.w;
        if ((word >> (bone & 31u)) & 1u) head_weight += w;
      }
    }
    p = float4(sp / weight_sum, 1.0);
    n = sn;
  } else {
    n = WorldDir(n);
  }

  SceneVsOut output;
  output.position = p.x * mvp0 + p.y * mvp1 + p.z * mvp2 + p.w * mvp3;
  float3 world_pos = (p.x * world0 + p.y * world1 + p.z * world2 + p.w * world3).xyz;
  output.rel_pos = world_pos - cam_pos.xyz;
  output.uv = input.uv;
  output.uv2 = input.uv2;
  output.normal = n;
  output.uv3 = input.uv3;
  if (tint.y > 0.0) {
    output.frame = 0.0;
  } else {
    output.frame = float4(WorldDir(input.weights.xyz * 2.0 - 1.0), input.weights.w);
  }
  output.head_mask = (head_masked && weight_sum > 0.001) ? saturate(head_weight / weight_sum) : 0.0;
  return output;
}

// The shading normal: the interpolated one, normalised, when its squared
// length exceeds 0.01 (meshes without normals interpolate zero), else the
// face normal of the camera-relative position.
float3 ShadingNormal(float3 normal, float3 rel_pos) {
  // Derivatives outside the branch: the choice varies within a quad.
  float3 face = cross(ddx(rel_pos), ddy(rel_pos));
  return dot(normal, normal) > 0.01 ? normalize(normal) : normalize(face);
}

// The game's distance fog ramp f at a camera distance: saturate(d x scale +
// bias), raised to the exponent when that is not 1.
float FogRamp(float distance) {
  float f = saturate(distance * sh_fogp.x + sh_fogp.y);
  if (sh_fogp.z != 1.0) f = pow(max(f, 0.000001), sh_fogp.z);
  return f;
}

// Showcase build-up layers. Without SHOWCASE every test folds to "off".
static const int kLayerAlbedo = 1;
static const int kLayerBakedLighting = 2;
static const int kLayerMaterials = 4;
static const int kLayerDynamicShadows = 8;
static const int kLayerOcclusion = 16;
static const int kLayerReflections = 32;
static const int kLayerVolumetrics = 64;
static const int kLayerBloom = 128;
static const int kLayerDecals = 256;
static const int kLayerDynamicEntities = 512;
static const int kLayerBlackout = 1024;

// -1: the showcase is off at this pixel.
int ShowcaseMask(float pixel_x) {
#ifdef SHOWCASE
  float value = pixel_x < sh_v2.w ? sh_v2.y : sh_v2.z;
  if (value < 255.5) return -1;
  return int(floor(value + 0.5)) - 256;
#else
  return -1;
#endif
}

bool LayerOn(int mask, int bit) { return mask < 0 || (mask & bit) != 0; }

// The game's tone chain on the classic path; HDR writes the linear value
// and the host tone pass applies the chain once.
float3 EncodeScene(float3 x) {
#ifdef HDR
  return max(x, 0.0);
#else
  float3 t = saturate(1.0 - x);
  float3 tone = max(0.25 * x + 0.75, 1.0) - t * t;
  return saturate(1.41 * sqrt(max(0.5 * tone, 0.0)));
#endif
}

// The reduced curve of environment diffuse.
float3 EncodeSceneReduced(float3 x) {
#ifdef HDR
  return min(max(x, 0.0), 1.0);
#else
  float3 t = saturate(1.0 - x);
  float3 tone = 1.0 - t * t;
  return saturate(1.41 * sqrt(max(0.5 * tone, 0.0)));
#endif
}

#include "gamma_passthrough.hlsli"

#endif  // SCENE_COMMON_HLSLI
