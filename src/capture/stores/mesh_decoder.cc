#include "capture/stores/mesh_decoder.h"

#include <cstring>
#include <string_view>

#include "capture/capture_stats.h"
#include "capture/guest/guarded_guest_read.h"
#include "capture/guest/guest_string.h"
#include "capture/guest/guest_value_reads.h"
#include "capture/stores/material_class.h"
#include "capture/stores/texture_handle_map.h"
#include "qel/core/byte_order.h"
#include "qel/graphics/ucode.h"

namespace sorvane::native_scene {

namespace {

// Offsets below are added to guest addresses in 32 bits: an address so
// close to 4 GiB that an offset wraps it lands below the read floor, which
// every guarded read refuses.

// The mesh record, read in one guarded copy: the bounding box (min x, y, z
// at +0x00, max at +0x10), the material, the vertex declaration and the two
// buffer objects.
constexpr std::uint32_t kMeshRecordBytes = 0x38;
constexpr std::uint32_t kMeshBoundsMin = 0x00;
constexpr std::uint32_t kMeshBoundsMax = 0x10;
constexpr std::uint32_t kMeshMaterial = 0x24;
constexpr std::uint32_t kMeshDeclaration = 0x28;
constexpr std::uint32_t kMeshIndexBuffer = 0x30;
constexpr std::uint32_t kMeshVertexBuffer = 0x34;

// A buffer object's three words at +0x18: the data address (its low two
// bits masked off), the index data's byte size, and the vertex data's byte
// size or the number of 16-bit indices.
constexpr std::uint32_t kBufferWords = 0x18;
constexpr std::uint32_t kBufferWordsBytes = 12;
constexpr std::uint32_t kBufferSizeWord = 8;
constexpr std::uint32_t kBufferAddressMask = ~3u;

// The vertex declaration: the element count in the upper half of the word
// at +0x08, the 16-byte elements from +0x10 and the stride byte behind the
// last of them.
constexpr std::uint32_t kDeclarationHeaderBytes = 12;
constexpr std::uint32_t kDeclarationCountWord = 0x08;
constexpr std::uint32_t kDeclarationElements = 0x10;
constexpr std::uint32_t kElementBytes = 16;
constexpr std::uint32_t kMaxElements = 32;
constexpr std::uint32_t kMinCountWord = 0x00010000;  // 1 element
constexpr std::uint32_t kMaxCountWord = 0x0020FFFF;  // 32 elements
// An element: u16 stream, u16 offset, a type word whose last byte holds the
// format in its low six bits, then method, usage and usage index bytes.
constexpr std::uint32_t kElementOffset = 2;
constexpr std::uint32_t kElementFormatByte = 7;
constexpr std::uint8_t kElementFormatMask = 0x3F;
constexpr std::uint32_t kElementUsage = 9;

enum Usage : std::uint8_t {
  kUsagePosition = 0,
  kUsageBlendWeight = 1,
  kUsageBlendIndices = 2,
  kUsageNormal = 3,
  kUsageTexCoord = 5,
  kUsageTangent = 6,
  kUsageBinormal = 7,
};

using qel::graphics::xenos::VertexFormat;
// Four unsigned bytes: the blend weights and indices of a skinned mesh.
constexpr auto kFormatBytes = std::uint8_t(VertexFormat::k_8_8_8_8);
// Packed 10-11-11: the normals, tangents and binormals the renderer reads.
constexpr auto kFormatPacked = std::uint8_t(VertexFormat::k_10_11_11);
static_assert(kFormatBytes == 6 && kFormatPacked == 16);

constexpr float kMaxBoundsExtent = 50000.0f;

// The material: the parameter count at +0x00 and the parameter array at
// +0x08, records of 32 bytes.
constexpr std::uint32_t kMaterialHeaderBytes = 12;
constexpr std::uint32_t kMaterialArray = 0x08;
constexpr std::uint32_t kMaxParameters = 32;
constexpr std::uint32_t kParameterBytes = 32;
// A parameter: its name, the scalar value or 64-bit texture handle at
// +0x10, the attribute text at +0x18, the texture holder at +0x1C.
constexpr std::uint32_t kParameterName = 0x00;
constexpr std::uint32_t kParameterValue = 0x10;
constexpr std::uint32_t kParameterAttribute = 0x18;
constexpr std::uint32_t kParameterHolder = 0x1C;
constexpr std::size_t kParameterNameBuffer = 20;
constexpr std::size_t kAttributeBuffer = 40;
constexpr std::string_view kAttributePrefix = "Attribul";

// A texture object's fetch word 0; its low two bits are the fetch type.
constexpr std::uint32_t kTextureFetchWord0 = 0x1C;
constexpr std::uint32_t kFetchTypeMask = 3;
constexpr std::uint32_t kFetchTypeTexture = 2;

constexpr float kMaxMaterialValue = 1e6f;

struct TextureSlot {
  std::string_view name;
  std::uint32_t CapturedItem::*field;
};
constexpr TextureSlot kTextureSlots[] = {
    {"diffuse", &CapturedItem::diffuse},    {"lightmap", &CapturedItem::lightmap},
    {"macrooverlay", &CapturedItem::macro}, {"decal", &CapturedItem::decal_art},
    {"normal", &CapturedItem::normal_tex},  {"normal2", &CapturedItem::normal2_tex},
    {"alpha", &CapturedItem::alpha_tex},    {"environment", &CapturedItem::env_tex},
    {"detail", &CapturedItem::detail_tex},  {"specular", &CapturedItem::specular_tex},
    {"noise", &CapturedItem::specular_tex},
};

enum class ValueRange : std::uint8_t { kPositive, kSigned };
struct ValueSlot {
  std::string_view name;
  float CapturedItem::*field;
  ValueRange range;
};
constexpr ValueSlot kValueSlots[] = {
    {"detailNormalUVScale", &CapturedItem::detail_normal_uv_scale, ValueRange::kPositive},
    {"uAnimationSpeed", &CapturedItem::u_anim_speed, ValueRange::kSigned},
    {"vAnimationSpeed", &CapturedItem::v_anim_speed, ValueRange::kSigned},
    {"macroOverlayUVScale", &CapturedItem::macro_uv_scale, ValueRange::kPositive},
    {"macroOverlayOpacity", &CapturedItem::macro_opacity, ValueRange::kPositive},
};

// Written so that a NaN is out of range.
bool InRange(float value, ValueRange range) {
  if (range == ValueRange::kPositive) return value > 0.0f && value < kMaxMaterialValue;
  return value > -kMaxMaterialValue && value < kMaxMaterialValue;
}

constexpr std::uint64_t kFnvOffset = 0x14650FB0739D0383ull;
constexpr std::uint64_t kFnvPrime = 0x100000001B3ull;
constexpr std::uint64_t kFingerprintSamples = 16;
constexpr std::uint64_t kSampleBytes = 8;

std::uint32_t Word(const std::uint8_t* p) { return qel::LoadBigEndian<std::uint32_t>(p); }

bool CountChainFailure() {
  capture_stats().pointer_chain_failures.fetch_add(1, std::memory_order_relaxed);
  return false;
}
bool CountDecodeFailure() {
  capture_stats().decode_failures.fetch_add(1, std::memory_order_relaxed);
  return false;
}

// The texture a texture parameter names: the object in its holder when that
// is a texture, else the object recorded for its handle, else 0.
std::uint32_t ResolveTexture(const std::uint8_t* base, const std::uint8_t* parameter) {
  const std::uint32_t holder = Word(parameter + kParameterHolder);
  if (holder >= kGuestReadFloor) {
    std::uint32_t texture = 0;
    std::uint32_t fetch_word0 = 0;
    if (ReadGuestU32(base, holder, texture) && texture >= kGuestReadFloor &&
        ReadGuestU32(base, texture + kTextureFetchWord0, fetch_word0) &&
        (fetch_word0 & kFetchTypeMask) == kFetchTypeTexture) {
      return texture;
    }
  }
  return LookupTextureHandle(qel::LoadBigEndian<std::uint64_t>(parameter + kParameterValue));
}

void ApplyParameter(const std::uint8_t* base, const std::uint8_t* parameter, CapturedItem& item) {
  char name_buffer[kParameterNameBuffer];
  ReadGuestString(base, Word(parameter + kParameterName), name_buffer, sizeof(name_buffer));
  const std::string_view name(name_buffer);
  if (name.empty()) return;
  for (const TextureSlot& slot : kTextureSlots) {
    if (name != slot.name) continue;
    // The first parameter that resolves fills the slot.
    if (item.*slot.field == 0) item.*slot.field = ResolveTexture(base, parameter);
    return;
  }
  for (const ValueSlot& slot : kValueSlots) {
    if (name != slot.name) continue;
    const float value = qel::LoadBigEndian<float>(parameter + kParameterValue);
    if (InRange(value, slot.range)) item.*slot.field = value;
    return;
  }
  if (name.starts_with(kAttributePrefix)) {
    const std::uint32_t text = Word(parameter + kParameterAttribute);
    if (text < kGuestReadFloor) return;
    char text_buffer[kAttributeBuffer];
    ReadGuestString(base, text, text_buffer, sizeof(text_buffer));
    ApplyMaterialClass(text_buffer, item);
  }
}

// An unusable material leaves the reset values.
void ApplyMaterial(const std::uint8_t* base, std::uint32_t material, CapturedItem& item) {
  if (material < kGuestReadFloor) return;
  std::uint8_t header[kMaterialHeaderBytes];
  if (!ReadGuestBytes(base, material, header, sizeof(header))) return;
  const std::uint32_t count = Word(header);
  const std::uint32_t array = Word(header + kMaterialArray);
  if (array < kGuestReadFloor || count < 1 || count > kMaxParameters) return;
  std::uint8_t parameters[kMaxParameters * kParameterBytes];
  if (!ReadGuestBytes(base, array, parameters, count * kParameterBytes)) return;
  for (std::uint32_t i = 0; i < count; ++i) {
    ApplyParameter(base, parameters + i * kParameterBytes, item);
  }
}

void ResetMaterialFields(CapturedItem& item) {
  item.diffuse = item.lightmap = item.macro = 0;
  item.macro_uv_scale = item.macro_opacity = 1.0f;
  item.u_anim_speed = item.v_anim_speed = 0.0f;
  item.hair = item.sky = item.ropa = item.alpha_layer = 0;
  item.fam = kNotCharacter;
  item.decal = item.decal_tileable = item.transparent = 0;
  item.water = item.water_flowing = 0;
  item.ocean_kind = kNotOcean;
  item.alpha_tex = item.decal_art = item.normal_tex = item.normal2_tex = item.env_tex = 0;
  item.specular_tex = item.detail_tex = 0;
  item.detail_normal_uv_scale = 0.0f;
  item.env_kind = kNotEnvironment;
  item.dynobj_kind = kNotDynamicObject;
  for (float& value : item.palette_anchor) value = 0.0f;
}

// The vertex layout of stream 0, from the declaration's elements; false
// without a position element or with a zero stride.
bool ApplyDeclaration(const std::uint8_t* elements, std::uint32_t count, std::uint8_t stride,
                      CapturedItem& item) {
  item.tc0_off = item.tc1_off = item.bw_off = item.bi_off = 0;
  item.normal_off = item.tangent_off = item.binormal_off = 0;
  item.tc0_fmt = item.tc1_fmt = item.normal_fmt = item.tangent_fmt = item.binormal_fmt = 0;
  item.skinned = 0;
  bool position = false;
  bool blend_weight = false;
  bool blend_indices = false;
  bool weight_bytes = false;
  bool index_bytes = false;
  bool normal = false;
  bool second_tex_coord = false;
  bool tangent = false;
  bool binormal = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* element = elements + i * kElementBytes;
    if (qel::LoadBigEndian<std::uint16_t>(element) != 0) continue;  // another stream
    const auto offset = qel::LoadBigEndian<std::uint16_t>(element + kElementOffset);
    const std::uint8_t format = element[kElementFormatByte] & kElementFormatMask;
    switch (element[kElementUsage]) {
      case kUsagePosition:
        if (position) break;
        position = true;
        item.pos_off = offset;
        item.pos_fmt = format;
        break;
      case kUsageBlendWeight:
        if (blend_weight) break;
        blend_weight = true;
        item.bw_off = offset;
        weight_bytes = format == kFormatBytes;
        break;
      case kUsageBlendIndices:
        if (blend_indices) break;
        blend_indices = true;
        item.bi_off = offset;
        index_bytes = format == kFormatBytes;
        break;
      case kUsageNormal:
        if (normal || format != kFormatPacked) break;
        normal = true;
        item.normal_off = offset;
        item.normal_fmt = kFormatPacked;
        break;
      case kUsageTexCoord:
        // The usage index is not consulted: the first is set 0 (replaced
        // while its format is 0), the next set 1.
        if (item.tc0_fmt == 0) {
          item.tc0_off = offset;
          item.tc0_fmt = format;
        } else if (!second_tex_coord) {
          second_tex_coord = true;
          item.tc1_off = offset;
          item.tc1_fmt = format;
        }
        break;
      case kUsageTangent:
        if (tangent || format != kFormatPacked) break;
        tangent = true;
        item.tangent_off = offset;
        break;
      case kUsageBinormal:
        if (binormal || format != kFormatPacked) break;
        binormal = true;
        item.binormal_off = offset;
        break;
      default:
        break;
    }
  }
  if (tangent) {
    item.tangent_fmt = kFormatPacked;
    if (binormal) item.binormal_fmt = kFormatPacked;
  }
  if (!position || stride == 0) return false;
  item.skinned = weight_bytes && index_bytes ? 1 : 0;
  item.stride = stride;
  return true;
}

}  // namespace

bool DecodeMeshContext(const std::uint8_t* base, std::uint32_t mesh, CapturedItem& item) {
  // A queued mesh may have been freed since: its record is read guarded too.
  std::uint8_t record[kMeshRecordBytes];
  if (!ReadGuestBytes(base, mesh, record, sizeof(record))) return CountChainFailure();
  const std::uint32_t declaration = Word(record + kMeshDeclaration);
  const std::uint32_t index_buffer = Word(record + kMeshIndexBuffer);
  const std::uint32_t vertex_buffer = Word(record + kMeshVertexBuffer);
  if (declaration < kGuestReadFloor || index_buffer < kGuestReadFloor ||
      vertex_buffer < kGuestReadFloor) {
    return CountChainFailure();
  }

  std::uint8_t header[kDeclarationHeaderBytes];
  if (!ReadGuestBytes(base, declaration, header, sizeof(header))) return CountChainFailure();
  const std::uint32_t count_word = Word(header + kDeclarationCountWord);
  if (count_word < kMinCountWord || count_word > kMaxCountWord) return false;
  const std::uint32_t count = count_word >> 16;
  std::uint8_t elements[kMaxElements * kElementBytes + 1];
  const std::uint32_t element_bytes = count * kElementBytes;
  if (!ReadGuestBytes(base, declaration + kDeclarationElements, elements, element_bytes + 1)) {
    return CountChainFailure();
  }
  if (!ApplyDeclaration(elements, count, elements[element_bytes], item)) {
    return CountDecodeFailure();
  }

  for (int axis = 0; axis < 3; ++axis) {
    const float minimum = qel::LoadBigEndian<float>(record + kMeshBoundsMin + 4 * axis);
    const float maximum = qel::LoadBigEndian<float>(record + kMeshBoundsMax + 4 * axis);
    // A NaN fails; an inverted box passes.
    if (!(maximum - minimum < kMaxBoundsExtent)) {
      capture_stats().bounds_failures.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    item.bounds_min[axis] = minimum;
    item.bounds_max[axis] = maximum;
  }

  item.mesh = mesh;
  item.vb_obj = vertex_buffer;
  item.ib_obj = index_buffer;
  std::uint8_t vertex_words[kBufferWordsBytes];
  std::uint8_t index_words[kBufferWordsBytes];
  if (!ReadGuestBytes(base, vertex_buffer + kBufferWords, vertex_words, sizeof(vertex_words)) ||
      !ReadGuestBytes(base, index_buffer + kBufferWords, index_words, sizeof(index_words))) {
    return CountChainFailure();
  }
  item.vb_addr = Word(vertex_words) & kBufferAddressMask;
  item.vb_bytes = Word(vertex_words + kBufferSizeWord);
  item.ib_addr = Word(index_words) & kBufferAddressMask;
  item.ib_count = Word(index_words + kBufferSizeWord);
  if (item.vb_addr == 0 || item.ib_addr == 0 || item.vb_bytes == 0 || item.ib_count == 0 ||
      item.vb_bytes % item.stride != 0) {
    return CountDecodeFailure();
  }

  ResetMaterialFields(item);
  ApplyMaterial(base, Word(record + kMeshMaterial), item);

  if (!ComputeItemFingerprint(base, item)) return CountDecodeFailure();
  std::memset(item.world, 0, sizeof(item.world));
  item.world[0] = item.world[5] = item.world[10] = item.world[15] = 1.0f;
  return true;
}

bool ComputeItemFingerprint(const std::uint8_t* base, CapturedItem& item) {
  std::uint64_t h = kFnvOffset;
  const auto mix = [&h](std::uint64_t value) { h = (h ^ value) * kFnvPrime; };
  mix(item.vb_addr);
  mix(item.ib_addr);
  mix(item.vb_bytes);
  mix(item.ib_count);
  if (item.vb_bytes < kSampleBytes || item.ib_count < 4) {
    item.fp = h;
    return true;
  }
  // Sample i of 16 lies i / 15 of the way through the data, on an 8-byte
  // step; in 64 bits, as a buffer size times 15 overflows 32.
  const std::uint64_t vertex_span = std::uint64_t{item.vb_bytes} - kSampleBytes;
  const std::uint64_t index_span = 2 * std::uint64_t{item.ib_count} - kSampleBytes;
  constexpr std::uint64_t kDivisor = (kFingerprintSamples - 1) * kSampleBytes;
  std::uint64_t vertex_at[kFingerprintSamples];  // offsets in the buffers
  std::uint64_t index_at[kFingerprintSamples];
  for (std::uint64_t i = 0; i < kFingerprintSamples; ++i) {
    vertex_at[i] = i * vertex_span / kDivisor * kSampleBytes;
    index_at[i] = i * index_span / kDivisor * kSampleBytes;
  }
  // The samples rise from the buffer's start, so the last is the highest.
  constexpr std::uint64_t kLast = kFingerprintSamples - 1;
  if (item.vb_addr + vertex_at[kLast] > 0xFFFFFFFFu ||
      item.ib_addr + index_at[kLast] > 0xFFFFFFFFu) {
    return false;
  }
  // Every cached mesh is fingerprinted again every few frames: the samples
  // are read under one guard, and those of a buffer that spans at most
  // 4 KiB from its first sample to the end of its last as one copy. Such a
  // copy lies on at most two pages, the first sample's and the last's, so
  // it faults exactly when one of the samples' reads would.
  constexpr std::uint64_t kWholeCopyBytes = 4096;
  std::uint8_t vertices[kWholeCopyBytes];
  std::uint8_t indices[kWholeCopyBytes];
  std::uint8_t bytes[2 * kFingerprintSamples][kSampleBytes];
  GuestSpan spans[2 * kFingerprintSamples];
  std::size_t count = 0;
  // The copy of the whole buffer, or null when its samples were gathered.
  const auto add = [&](std::uint32_t address, const std::uint64_t(&at)[kFingerprintSamples],
                       std::uint8_t* whole, std::size_t first_sample) -> const std::uint8_t* {
    const std::uint64_t extent = at[kLast] + kSampleBytes;
    if (extent <= kWholeCopyBytes) {
      spans[count++] = {address, whole, static_cast<std::size_t>(extent)};
      return whole;
    }
    for (std::uint64_t i = 0; i < kFingerprintSamples; ++i) {
      spans[count++] = {static_cast<std::uint32_t>(address + at[i]), bytes[first_sample + i],
                        kSampleBytes};
    }
    return nullptr;
  };
  const std::uint8_t* vertex_copy = add(item.vb_addr, vertex_at, vertices, 0);
  const std::uint8_t* index_copy = add(item.ib_addr, index_at, indices, kFingerprintSamples);
  // ReadGuestGather refuses addresses below the floor.
  if (!ReadGuestGather(base, spans, count)) return false;
  for (std::uint64_t i = 0; i < kFingerprintSamples; ++i) {
    const std::uint8_t* vertex = vertex_copy ? vertex_copy + vertex_at[i] : bytes[i];
    const std::uint8_t* index =
        index_copy ? index_copy + index_at[i] : bytes[kFingerprintSamples + i];
    mix(qel::LoadBigEndian<std::uint64_t>(vertex));
    mix(qel::LoadBigEndian<std::uint64_t>(index));
  }
  item.fp = h;
  return true;
}

}  // namespace sorvane::native_scene
