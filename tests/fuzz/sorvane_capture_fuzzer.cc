// The capture's readers of game memory, over an arena of fuzzed guest bytes
// with uncommitted holes (sorvane_capture_input.h): mesh decoding, model and
// render-instance registration with the prewarm requests they queue, the
// shader-name tests, the identity store's BindConstants walk and feeding,
// the entity serve paths and observers, the skinned-state and lighting
// capture, the palette snapshots and serving, and the MeshContext read
// with the mesh-draw and quad-list captures, the draw distance's
// dead-descriptor clean-up of a stream descriptor list, and the frame
// scene assembly with its 2D and spline publication. Nothing else of the guest
// space is committed, so a read outside the arena that is not guarded ends
// the run. Every input starts from empty capture state.
//
// Inputs run on a worker thread of their own, as the capture's reads run on
// guest threads: a guarded read that faults leaves the fault handler with a
// jump, and under AddressSanitizer that jump costs a parse of
// /proc/self/maps when it happens on the main thread (the C library's stack
// query for the main thread reads it), which would slow fuzzing a hundredfold.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <unordered_set>
#include <vector>

#include "capture/capture_state.h"
#include "capture/guest/guarded_guest_read.h"
#include "capture/hooks/draw_distance.h"
#include "capture/hooks/native_lw.h"
#include "capture/published_camera.h"
#include "capture/recording/capture_store.h"
#include "capture/recording/char_lighting.h"
#include "capture/recording/draw_completion.h"
#include "capture/recording/front_end_screens.h"
#include "capture/recording/post_effect_constants.h"
#include "capture/recording/render_state_notes.h"
#include "capture/recording/shader_classes.h"
#include "capture/recording/skinned_state.h"
#include "capture/stores/entity_identity.h"
#include "capture/stores/instance_registration.h"
#include "capture/stores/mesh_decode_cache.h"
#include "capture/stores/mesh_decoder.h"
#include "capture/stores/native_palette.h"
#include "capture/stores/native_scene_settings.h"
#include "capture/stores/prewarm_queue.h"
#include "capture/stores/texture_handle_map.h"
#include "fuzz_input_thread.h"
#include "fuzz_support.h"
#include "qel/core/byte_order.h"
#include "qel/core/cvar.h"
#include "qel_test/guest_address_space.h"
#include "qel_test/recording_nrhi_device.h"
#include "renderer/resource_stores.h"
#include "renderer/resources/mesh_decode.h"
#include "renderer/resources/texture_lifetime.h"
#include "scene/frame/captured_constants.h"
#include "scene/frame/frame_scene.h"
#include "scene/frame/frame_scene_build.h"
#include "scene/frame/scene_state.h"
#include "scene/overlay_publication.h"
#include "scene/skinned_samples.h"
#include "sorvane_capture_input.h"

// The flags below are process-wide and keep their value between inputs, so ApplySettings stores
// each of them anew for every input that parses.
QEL_DECLARE_BOOL(sorvane_native_render_scene_entity_ident_log);
QEL_DECLARE_BOOL(sorvane_native_render_scene_entity_ropa_world_primary);
QEL_DECLARE_BOOL(sorvane_native_render_scene_entity_ropa_world);
QEL_DECLARE_BOOL(sorvane_native_render_scene_entity_fade_serve);

namespace {

namespace native_scene = sorvane::native_scene;
namespace native_entity = sorvane::native_entity;
using qel::fuzz::Require;

// Set once in LLVMFuzzerInitialize before the worker thread is created, then used only by RunInput
// on that thread, so it needs no lock.
qel::test::GuestAddressSpace* space = nullptr;

// How many queued meshes a prewarm worker would decode per input.
constexpr std::size_t kDecodedRequests = 8;

// Runs after the arena is loaded and before any reader, so that no item, cached decode or queued
// request of an earlier input can decide the outcome of this one and a failing input reproduces on
// its own.
void ResetCaptureState(std::uint32_t renderer_frame) {
  native_scene::ClearSkinnedSamples();
  native_scene::ResetCaptureStateForTesting();
  {
    // The inner block ends the cache's lock before the queue's lock is taken, so this function
    // never holds both mutexes and sets no lock order between them.
    native_scene::MeshDecodeCache& cache = native_scene::GetMeshDecodeCache();
    std::lock_guard lock(cache.mutex);
    cache.entries.clear();
  }
  native_scene::PrewarmQueue& queue = native_scene::GetPrewarmQueue();
  std::lock_guard lock(queue.mutex);
  queue.registration_requests.clear();
  queue.stamps.clear();
  // Nothing in this harness moves the frame on afterwards, so all registrations of an input fall
  // in one renderer frame. The duplicate check in CheckQueue rests on that.
  queue.renderer_frame.store(renderer_frame);
}

bool IsFlag(std::uint8_t value) { return value <= 1; }

// What a decoded item promises its readers.
void CheckDecoded(const std::uint8_t* base, std::uint32_t mesh,
                  const native_scene::CapturedItem& item) {
  Require(item.mesh == mesh, "a decoded item names another mesh");
  // The stride test has to come first, as a remainder by zero is undefined. With a stride of 24,
  // 96 bytes pass as 4 vertices and 100 bytes fail.
  Require(item.stride != 0 && item.vb_bytes % item.stride == 0,
          "decoded vertex data is not whole vertices");
  Require(item.vb_addr != 0 && item.ib_addr != 0 && item.vb_bytes != 0 && item.ib_count != 0,
          "a decoded item lacks a buffer");
  Require((item.vb_addr & 3) == 0 && (item.ib_addr & 3) == 0, "a data address is not masked");
  for (int axis = 0; axis < 3; ++axis) {
    // A NaN bound makes the comparison false and so fails as well. An inverted box passes, since
    // its difference is negative.
    Require(item.bounds_max[axis] - item.bounds_min[axis] < 50000.0f,
            "a decoded box is 50000 or more wide");
  }
  for (int i = 0; i < 16; ++i) {
    // Indices 0, 5, 10 and 15 are the diagonal of the 4x4 matrix, the only ones divisible by 5.
    Require(item.world[i] == (i % 5 == 0 ? 1.0f : 0.0f), "a decoded world is not the identity");
  }
  Require(item.fam <= 7 && item.env_kind <= 14 && item.dynobj_kind <= 2 && item.ocean_kind <= 2,
          "a material class is out of range");
  Require(IsFlag(item.skinned) && IsFlag(item.hair) && IsFlag(item.sky) && IsFlag(item.ropa) &&
              IsFlag(item.decal) && IsFlag(item.decal_tileable) && IsFlag(item.transparent) &&
              IsFlag(item.water) && IsFlag(item.water_flowing) && IsFlag(item.alpha_layer),
          "a material flag is not 0 or 1");
  // Callers set ctx after decoding, as CaptureSkinned and SnapshotAndServePalettes do, so a decode
  // has to hand the item over with ctx 0 and fade -1.
  Require(item.ctx == 0 && item.fade == -1.0f, "the decoder wrote the caller's fields");
  // The arena does not change: decoding again gives the same item.
  native_scene::CapturedItem again;
  // The second decode goes into a fresh item, so a match cannot come from values left by the
  // first.
  Require(native_scene::DecodeMeshContext(base, mesh, again) && again.fp == item.fp &&
              again.vb_addr == item.vb_addr && again.diffuse == item.diffuse,
          "decoding the same mesh twice differs");
  native_scene::CapturedItem refingerprinted = item;
  Require(native_scene::ComputeItemFingerprint(base, refingerprinted) &&
              refingerprinted.fp == item.fp,
          "the fingerprint of a decoded item cannot be computed again");
}

// The native decode of a captured item: buffers of whole 56-byte vertices
// and every index, or none at all.
void DecodeNative(const std::uint8_t* base, const native_scene::CapturedItem& item) {
  // Declared before the entry on purpose of lifetime: locals are destroyed in reverse order, so
  // the entry lets go of its buffers while the device still exists.
  qel::test::RecordingNrhiDevice device;
  native_scene::MeshEntry entry;
  const bool decoded = native_scene::DecodeMesh(&device, base, item, entry, nullptr, nullptr);
  // Nothing may outlive the device in the retired pool.
  Require(native_scene::RetiredBufferCount() == 0, "a decode left a buffer in the retired pool");
  if (!decoded) {
    Require(!entry.vertex_buffer && !entry.index_buffer, "a failed decode kept a buffer");
    return;
  }
  // The division is exact and never by zero because DecodeMesh runs CheckDecoded first. For
  // example, 96 bytes at a stride of 24 are 4 vertices, which become 4 * 56 = 224 bytes in the
  // native buffer, and 6 indices of 2 bytes take 12.
  const std::uint64_t vertices = item.vb_bytes / item.stride;
  Require(entry.vertex_buffer && entry.index_buffer &&
              entry.vertex_view.size == vertices * native_scene::kMeshVertexStride &&
              entry.vertex_buffer->GetSize() == entry.vertex_view.size &&
              entry.index_view.size == std::uint64_t{item.ib_count} * 2,
          "a decoded mesh's buffers do not match its item");
  // Only garments keep a CPU copy; for every other item the vector has to stay empty.
  Require(entry.cpu_vertices.size() == (item.ropa ? vertices * native_scene::kMeshVertexSlots : 0),
          "a garment's CPU copy does not hold every vertex");
}

// Serves both the mesh named by the header and the meshes taken from the prewarm queue. A refused
// mesh is a valid outcome with nothing to check. The order matters, as DecodeNative divides by the
// stride that CheckDecoded has proved non-zero.
void DecodeMesh(const std::uint8_t* base, std::uint32_t mesh) {
  native_scene::CapturedItem item;
  if (!native_scene::DecodeMeshContext(base, mesh, item)) return;
  CheckDecoded(base, mesh, item);
  DecodeNative(base, item);
}

// Returns a copy made under the lock, so callers can walk the requests and decode their meshes
// without holding the queue's mutex.
std::vector<native_scene::PrewarmRequest> QueuedRequests() {
  native_scene::PrewarmQueue& queue = native_scene::GetPrewarmQueue();
  std::lock_guard lock(queue.mutex);
  return queue.registration_requests;
}

// Every request is a registration request for a distinct non-zero mesh.
void CheckQueue(const std::uint8_t* base) {
  const std::vector<native_scene::PrewarmRequest> requests = QueuedRequests();
  // An input can reach two models, the one the header names and the one its render instance points
  // to. At 512 meshes each, that allows 1024 requests.
  Require(requests.size() <= 2 * 512, "more meshes queued than two models hold");
  std::unordered_set<std::uint32_t> meshes;
  for (const native_scene::PrewarmRequest& request : requests) {
    Require(request.mesh != 0 && request.retries_left == native_scene::kRegistrationRetries &&
                request.urgent == 0 && request.cube == 0 && request.texture_key == 0,
            "a registration request is malformed");
    Require(meshes.insert(request.mesh).second, "a mesh is queued twice in one renderer frame");
  }
  // As a prewarm worker does, newest first.
  for (std::size_t i = 0; i < requests.size() && i < kDecodedRequests; ++i) {
    // Counts back from the end of the list: with 10 requests, i from 0 to 7 picks positions 9 down
    // to 2, and positions 1 and 0 are not decoded.
    DecodeMesh(base, requests[requests.size() - 1 - i].mesh);
  }
}

// The address is any value the input chose, so each test has to cope with a shader that is
// unreadable or no shader at all. The blur and CasNis tests return a plain yes or no, which leaves
// no range to check; they are called for their reads.
void ClassifyShader(const std::uint8_t* base, std::uint32_t shader) {
  Require(native_scene::ClassifyEnvironmentShader(base, shader) <= 2 &&
              native_scene::ClassifyDefaultPsShader(base, shader) <= 3 &&
              native_scene::ClassifyOutlineShader(base, shader) <= 3 &&
              native_scene::ClassifySplineShader(base, shader) <= 2,
          "a shader class is out of range");
  native_scene::IsHorizontalBlurShader(base, shader);
  const int pass = native_scene::PfxPassOfShader(base, shader);
  Require(pass >= -1 && pass < native_scene::kPfxPassCount, "a post-effect pass is out of range");
  native_scene::IsCasNisShader(base, shader);
}

// The lower bound is tested first so that the unsigned subtraction cannot wrap, and subtracting
// avoids computing the arena's end. Pages that are holes count as inside, so a true result does
// not mean the address can be read.
bool InArena(std::uint32_t address) {
  return address >= sorvane::fuzz::kArenaBase &&
         address - sorvane::fuzz::kArenaBase < sorvane::fuzz::kArenaBytes;
}

// The bounds a served world keeps (ReadEntityWorld).
void CheckWorld(const float (&world)[12]) {
  // Each row is three axis components and a translation. The squared limits stand for axis lengths
  // between 0.05 and 20, as 0.05 * 0.05 = 0.0025 and 20 * 20 = 400. A NaN fails, because every
  // comparison with it is false.
  for (int row = 0; row < 3; ++row) {
    const float* r = world + 4 * row;
    const float length2 = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
    Require(length2 > 0.0025f && length2 < 400.0f && std::fabs(r[3]) < 20000.0f,
            "a served world is out of bounds");
  }
}

// The identity store's feeding: the walk, add, class bind and cloth bind of
// one entity, then its removes. With nothing else fed, every MeshContext
// found belongs to this entity.
void FeedEntity(const std::uint8_t* base, const sorvane::fuzz::CaptureFuzzHeader& header) {
  // Runs only when the input asks for the bind walk, and before Serve, which then looks up what
  // was recorded here. RunInput makes the matching removes at its very end, after all other work
  // on the entity.
  const auto kind = static_cast<native_entity::EntityClass>(header.class_kind);
  native_entity::OnBindContexts(base, header.entity);
  native_entity::CountBind(header.entity);
  native_entity::OnBindClass(header.entity, kind);
  native_entity::ObserveBindSlot(base, header.entity, header.slot);
  native_entity::OnBindContexts(base, header.entity);  // the same walk again changes nothing
  Require(native_entity::ContextCountForTesting() <= 2048, "a walk recorded more than 2048");
  Require(!native_entity::LookupOwner(0), "MeshContext 0 has an owner");
  native_entity::EntityIdentity identity;
  // The header's MeshContext need not be among those the walk found, so a miss is fine and only a
  // hit is checked.
  if (native_entity::LookupOwner(header.context, &identity)) {
    Require(identity.owner == header.entity && identity.alive && identity.class_kind == kind,
            "a walked MeshContext has another owner or state");
    // No other guest memory is committed, so an instance address outside the arena could not have
    // come from a successful read of its header.
    Require(InArena(identity.instance) && (identity.instance & 3) == 0,
            "a MeshContext's instance header was never read");
  }
  native_entity::EmitStats();
}

// Without the bind walk, no entity was fed in this input, and the same calls then run for a
// MeshContext that has no recorded owner. Both cases have to hold the bounds below.
void Serve(const std::uint8_t* base, const sorvane::fuzz::CaptureFuzzHeader& header) {
  const std::uint32_t context = header.context;
  const std::uint32_t buffer = header.vertex_buffer;
  // Starts as zeros because NoteAcceptedWorldCompare reads it below whether or not a world was
  // served.
  float world[12] = {};
  if (native_entity::ServeRopaWorld(base, context, buffer, world)) {
    CheckWorld(world);
    Require(!native_entity::IsNotEntityTarget(base, context, buffer),
            "a served garment's buffer is not its owner's");
  } else {
    // When no world was served either answer is allowed, so the call is made only for the reads it
    // does.
    native_entity::IsNotEntityTarget(base, context, buffer);
  }
  // Both reads below share this buffer, and CompareWorld3x4 reads it even when both refuse, so it
  // must not start uninitialised.
  float owner_world[12] = {};
  if (native_entity::ReadOwnerWorld(base, context, owner_world)) CheckWorld(owner_world);
  if (native_entity::ReadEntityWorld(base, header.entity, owner_world)) CheckWorld(owner_world);
  float fade = 0.0f;
  if (native_entity::ServeFade(base, context, fade)) {
    // The limits leave 0.01 of slack on either side of 0 to 1. A NaN fails both comparisons and is
    // caught too.
    Require(fade >= -0.01f && fade <= 1.01f, "a served fade is out of range");
  }
  // Holds 96 bones of 12 floats, 4608 bytes kept off the worker's stack. Being static is fine here
  // because only the one input thread runs this function.
  static float palette[96 * 12];
  Require(native_entity::ReadOwnerPalette(base, context, palette, 96) <= 96,
          "more bones than the capacity");
  // The small capacity makes an entity with more than 3 bones take the cut-off path, which the
  // call with room for 96 may never reach.
  Require(native_entity::ReadOwnerPalette(base, context, palette, 3) <= 3,
          "more bones than the capacity");
  // The observers, with the arena's first floats as the bank.
  float bank[12];
  // These loads are not guarded, so the arena's first page has to be a committed one.
  for (int i = 0; i < 12; ++i) {
    bank[i] = qel::LoadBigEndian<float>(base + sorvane::fuzz::kArenaBase + 4 * i);
  }
  native_entity::ObserveRopaWorld(base, context, bank);
  native_entity::ObserveCharItem(base, context, header.item_class & 7, header.slot & 1,
                                 header.camera[0]);
  native_entity::NoteAcceptedWorldCompare(bank, world);
  // The bank holds raw arena floats and may contain NaN or infinity. The result still has to be 0,
  // 1 or 2, and the same with the arguments swapped.
  const int compared = native_entity::CompareWorld3x4(bank, owner_world);
  Require(compared >= 0 && compared <= 2 &&
              compared == native_entity::CompareWorld3x4(owner_world, bank),
          "the world comparison is out of range or not symmetric");
  native_entity::EmitStats();
}

// Covers the fields that a refused CaptureSkinnedState must leave alone. The memcmp calls compare
// bits, so a NaN equals its own copy, whereas the bones are compared as floats, where a NaN would
// count as a change.
bool SameItemState(const native_scene::CapturedItem& a, const native_scene::CapturedItem& b) {
  return a.bones == b.bones && std::memcmp(a.world, b.world, sizeof(a.world)) == 0 &&
         std::memcmp(a.char_lighting, b.char_lighting, sizeof(a.char_lighting)) == 0 &&
         std::memcmp(a.palette_anchor, b.palette_anchor, sizeof(a.palette_anchor)) == 0 &&
         a.skinned == b.skinned;
}

void CheckLighting(const native_scene::CapturedItem& item) {
  // The family is a whole number stored as a float: 0 or 1 to 7. The floor comparison turns down
  // values such as 2.5, and NaN fails every branch.
  const float family = item.char_lighting[14][1];
  Require(family == 0.0f || (family >= 1.0f && family <= 7.0f && family == std::floor(family)),
          "a captured lighting family is out of range");
  // Tries the decoder's default of -1, a value inside the range and one above it. All three have
  // to come out between 0 and 1.
  for (float fade : {-1.0f, 0.5f, 3.0f}) {
    native_scene::CapturedItem faded = item;
    faded.fade = fade;
    const float effective = native_scene::EffectiveItemFade(faded);
    Require(effective >= 0.0f && effective <= 1.0f, "an effective fade is out of 0..1");
  }
}

// Works on the header's mesh when it decodes, and on an empty item when it does not, so the
// skinned and lighting readers also run on items that carry no mesh.
void CaptureSkinned(const std::uint8_t* base, const sorvane::fuzz::CaptureFuzzHeader& header) {
  native_scene::PublishCameraPosition({header.camera[0], header.camera[1], header.camera[2]});
  native_scene::NotePfxBank(base, 0, 0x4400, header.ps, 0);
  native_scene::CapturedItem item;
  // A refused decode may have filled part of the item, so the item is put back to its defaults
  // before the header's fields are laid over it.
  if (!native_scene::DecodeMeshContext(base, header.mesh, item)) item = {};
  // Has to follow the decode, which hands back items with ctx 0.
  item.ctx = header.context;
  // A zero in the header keeps the buffer object that the mesh itself named.
  if (header.vertex_buffer != 0) item.vb_obj = header.vertex_buffer;
  // With the override bit set, the input picks the family and the garment, hair and alpha-layer
  // flags itself, so these paths do not depend on the mesh decoding to a matching material.
  if (header.item_class & sorvane::fuzz::kItemOverride) {
    item.fam = header.item_class & sorvane::fuzz::kItemFamilyMask;
    item.ropa = (header.item_class & sorvane::fuzz::kItemRopa) ? 1 : 0;
    item.hair = (header.item_class & sorvane::fuzz::kItemHair) ? 1 : 0;
    item.alpha_layer = (header.item_class & sorvane::fuzz::kItemAlphaLayer) ? 1 : 0;
  }
  const std::uint32_t vs = header.vs;
  const std::uint32_t b = header.palette_base;
  // The result is only checked, and the capture below is given the unrefined b. For b = 10 the
  // accepted results are 0, 10, 11, 4, 5, 7 and 8.
  const std::uint32_t refined = native_scene::RefinePaletteBase(base, vs, b, item, header.slot & 1);
  Require(refined == 0 || refined == b || refined == b + 1 || refined == 4 || refined == 5 ||
              refined == 7 || refined == 8,
          "a refined palette base is none of the layouts");
  const int bank_score = native_scene::ScoreBankRows(base, vs, 188, item);
  Require(bank_score >= -1 && bank_score <= 16, "a bank score is out of range");

  // Kept for two uses: to prove that a refused capture left the item alone, and as the starting
  // point of the separate lighting capture further down.
  const native_scene::CapturedItem before = item;
  if (!native_scene::CaptureSkinnedState(base, vs, b, item)) {
    Require(SameItemState(item, before), "a refused skinned capture changed the item");
  } else if (item.bones.empty()) {
    // Success without bones is allowed only for a garment that is drawn rigid. Elements 3, 7, 11
    // and 15 must read 0, 0, 0, 1, the fixed column of an affine matrix whose translation sits in
    // elements 12 to 14.
    Require(item.ropa && item.skinned == 0 && item.world[15] == 1.0f && item.world[3] == 0.0f &&
                item.world[7] == 0.0f && item.world[11] == 0.0f,
            "a rigid garment's world is malformed");
  } else {
    // At 12 floats a bone, 1008 floats are 84 bones. The size is the same however few bones the
    // entity has.
    Require(item.bones.size() == native_scene::kPaletteFloats, "a palette is not 1008 floats");
    for (float value : item.bones) {
      Require(std::fabs(value) < 1e7f, "a palette keeps a huge or NaN value");
    }
  }
  CheckLighting(item);
  float extent = 0.0f;
  native_scene::SkinnedExtentPlausible(base, item, extent);
  // Written as a negation so that a NaN extent passes; a plain test for zero or more would reject
  // it.
  Require(!(extent < 0.0f), "a skinned extent is negative");

  // Starts from the item as it was before the skinned capture, so the lighting reader is also run
  // without anything that capture may have filled in.
  native_scene::CapturedItem lit = before;
  native_scene::CaptureCharLighting(base, lit);
  CheckLighting(lit);
  native_scene::CaptureHairTint(base, lit);
  // Runs one past 7, the highest family CheckLighting accepts, to cover an unknown family. The
  // outputs are not initialised and a refused probe may leave them so, which is why nothing here
  // may read them.
  for (std::uint32_t family = 0; family <= 8; ++family) {
    float light[3];
    float exposure;
    float key[3];
    native_scene::ProbeCharLightRows(base, header.ps, family, header.slot & 1, light, exposure,
                                     key);
  }
  native_scene::IsAuxPerspectivePass(base, vs);
  // Takes back the position published at the start, so the steps that follow in this input do not
  // see the fuzzed camera.
  native_scene::PublishCameraPosition({});
}

// The VorozeRerev store's snapshot of the entity and its lookups; the pack
// snapshots of the instance (stamped with the entity) and of the model; a
// serve of two items at the MeshContext, one of them the mesh's; the frame
// end.
void SnapshotAndServePalettes(const std::uint8_t* base,
                              const sorvane::fuzz::CaptureFuzzHeader& header) {
  namespace native_lw = sorvane::native_lw;
  namespace native_palette = sorvane::native_palette;
  native_lw::SnapshotEntity(base, header.entity);
  float fade = 0.0f;
  std::uint32_t owner = 0;
  // Only one entity was snapshotted in this input, so any entry found has to name it as the owner.
  if (native_lw::LookupEntity(header.context, &fade, &owner)) {
    Require(owner == header.entity && fade >= -0.01f && fade <= 1.01f,
            "a VorozeRerev entry has another owner or a fade out of range");
  }
  static float palette[96 * 12];
  // The capacity passed here counts floats while the result counts bones: 1152 floats hold 96
  // bones and 12 floats hold one. ReadOwnerPalette differs, as its capacity is given in bones.
  Require(native_lw::CopyPalette(header.context, palette, 96 * 12) <= 96 &&
              native_lw::CopyPalette(header.context, palette, 12) <= 1,
          "a VorozeRerev palette copy passed its capacity");

  // The entity is current only for the two pack snapshots below. The old value is put back before
  // SnapshotModel, which must not be stamped with this entity.
  const std::uint32_t previous = native_palette::SetCurrentInstance(header.entity);
  native_palette::SnapshotAtPackExit(base, header.instance);
  // The low three bits of the slot give 1 to 8 instances; a slot of 13 gives 5 + 1 = 6.
  native_palette::SnapshotInstances(base, header.instance, (header.slot & 7u) + 1);
  native_palette::SetCurrentInstance(previous);
  native_palette::SnapshotModel(base, header.model);

  std::vector<native_scene::CapturedItem> items(2);
  if (!native_scene::DecodeMeshContext(base, header.mesh, items[0])) items[0] = {};
  for (std::size_t i = 0; i < items.size(); ++i) {
    items[i].ctx = header.context;
    items[i].skinned = 1;
    // The first item has a full-size palette. The second has room for 1 to 8 bones, 12 to 96
    // floats, so that serving also meets a palette that may be smaller than the one it holds.
    items[i].bones.assign(i == 0 ? native_scene::kPaletteFloats : 12 * ((header.slot & 7u) + 1),
                          0.5f);
  }
  const std::vector<native_scene::CapturedItem> before = items;
  const std::uint32_t served = native_palette::ServeAuthoritativePalettesImpl(base, items);
  std::uint32_t marked = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Palettes are overwritten in place. A changed size would mean that serving ignored how much
    // room the item had.
    Require(items[i].bones.size() == before[i].bones.size(), "serving changed a palette's size");
    if (items[i].dbg_src == 11) ++marked;
  }
  Require(served == marked, "the served count is not the items marked served");
  native_palette::MaybeLog();
}

// What a MeshContext read promises: the mesh's buffers and only draw
// ranges within its indices.
void CheckContextItem(const native_scene::CapturedItem& item) {
  // As in CheckDecoded, the stride must be known to be non-zero before the remainder is taken.
  Require(item.mesh != 0 && item.stride != 0 && item.vb_bytes % item.stride == 0,
          "a read MeshContext's item lacks its mesh");
  Require(!item.draws.empty() && item.draws.size() <= 512, "a read item's ranges are out of range");
  for (const native_scene::DrawRange& range : item.draws) {
    Require(range.index_count != 0 && range.index_count <= item.ib_count,
            "a draw range runs past the item's indices");
  }
}

// The MeshContext read twice (the second through the decode cache), the
// mesh-draw capture directly and from a draw list, and the quad-list
// capture of the garment buffer bound to stream 0.
void CaptureMeshes(const std::uint8_t* base, const sorvane::fuzz::CaptureFuzzHeader& header) {
  native_scene::NotePfxBank(base, 0, 0x4000, header.vs, 0);
  native_scene::CapturedItem item;
  if (native_scene::ReadMeshContext(base, header.context, item)) {
    CheckContextItem(item);
    native_scene::SetLastDrawKey(native_scene::ItemDrawKey(item));
    native_scene::CapturedItem cached;
    Require(native_scene::ReadMeshContext(base, header.context, cached) && cached.fp == item.fp &&
                cached.draws.size() == item.draws.size(),
            "a MeshContext read again differs");
  }
  // Bit 1 of the slot is used because bit 0 already steers other calls. The loop passes it on for
  // the direct capture only and gives false for the draw-list one.
  const bool changed = (header.slot & 2) != 0;
  for (const bool from_list : {false, true}) {
    const std::uint32_t key =
        native_scene::CaptureMeshDraw(base, header.context, from_list, changed && !from_list);
    native_scene::CaptureStore& store = native_scene::GetCaptureStore();
    // Taken after the capture has returned and released at the end of each round, so the next
    // capture runs without this thread holding the store's mutex.
    std::lock_guard lock(store.mutex);
    // Keys count from one: 0 means nothing was captured, and the first item has key 1 and lies at
    // index 0. A new item is appended last, so its key equals the store's size.
    Require(key == 0 || key == store.items.size(), "a capture key is not the item's position");
    if (key == 0) continue;
    const native_scene::CapturedItem& captured = store.items[key - 1];
    CheckContextItem(captured);
    Require(captured.ctx == header.context && captured.published == 1,
            "a captured item lacks its MeshContext");
    bool filed = false;
    // Several items can share a draw key, as the two rounds of this loop may show, so the whole
    // range is searched for this item's index, key - 1.
    const auto [first, last] = store.pending.equal_range(native_scene::ItemDrawKey(captured));
    for (auto it = first; it != last; ++it) filed = filed || it->second == key - 1;
    Require(!captured.pending || filed, "a pending item is not in the pending map");
    Require(store.family.size() <= native_scene::kMaxFamilyEntries, "the family map overflowed");
  }
  native_scene::SetStreamBinding(0, header.vertex_buffer, 0, 24);
  std::uint32_t buffer = 0;
  const std::uint32_t key =
      native_scene::CaptureQuadListDraw(base, 0, header.palette_base, 0x80000000u, 0, buffer);
  if (key != 0) {
    native_scene::CaptureStore& store = native_scene::GetCaptureStore();
    std::lock_guard lock(store.mutex);
    Require(key == store.items.size() && buffer == header.vertex_buffer,
            "a quad-list key is not the item's position");
    const native_scene::CapturedItem& quads = store.items[key - 1];
    // Each quad of 4 vertices becomes 6 indices. The minimum of 96 bytes is 4 vertices of 24
    // bytes, so 1 quad and 6 indices; 120 bytes are 5 vertices and still 6 indices, as the odd
    // vertex is dropped. The largest whole-vertex size, 1048560 bytes, gives 10922 quads and 65532
    // indices.
    Require(quads.vb_bytes % 24 == 0 && quads.vb_bytes >= 96 && quads.vb_bytes <= 1048576 &&
                quads.ib_count == 6 * (quads.vb_bytes / 24 / 4) && quads.draws.size() == 1 &&
                quads.draws[0].index_count == quads.ib_count,
            "a quad-list item is malformed");
  }
  // Replaces the bank noted at the start with 0, so later steps do not read vertex constants
  // through the fuzzed address.
  native_scene::NotePfxBank(base, 0, 0x4000, 0, 0);
}

// The committed arena bytes, holes left as zeros.
std::vector<std::uint8_t> ArenaBytes(const std::uint8_t* base) {
  std::vector<std::uint8_t> bytes(sorvane::fuzz::kArenaBytes);
  for (std::uint32_t page = 0; page < sorvane::fuzz::kArenaPages; ++page) {
    // The copy below is not guarded, so touching an uncommitted page here would end the run.
    if (sorvane::fuzz::IsArenaHole(page)) continue;
    const std::uint32_t offset = page * sorvane::fuzz::kArenaPageBytes;
    std::memcpy(bytes.data() + offset, base + sorvane::fuzz::kArenaBase + offset,
                sorvane::fuzz::kArenaPageBytes);
  }
  return bytes;
}

// The clean-up writes only the list's entries and count, keeps its live
// entries in order, and a second run finds nothing more to drop.
void CleanDescriptorList(std::uint8_t* base, std::uint32_t list) {
  namespace draw_distance = sorvane::draw_distance;
  // The count lies right behind the entries: 0x578 - 0x178 = 1024 bytes, which is 64 entries of 16
  // bytes and the reason for the limit of 64 below.
  constexpr std::uint32_t kEntries = 0x178;
  constexpr std::uint32_t kCount = 0x578;
  const std::vector<std::uint8_t> before = ArenaBytes(base);
  const std::uint32_t dropped = draw_distance::DropDeadDescriptors(base, list);
  const std::vector<std::uint8_t> after = ArenaBytes(base);
  // The address comes from the input and may point anywhere, so with nothing dropped the list need
  // not be readable. The only rule then is that the arena is unchanged.
  if (dropped == 0) {
    Require(before == after, "a clean-up that dropped nothing wrote to the arena");
    return;
  }
  // Whatever was rewritten was read first, so the list lies in the arena.
  Require(InArena(list) && InArena(list + kCount + 3), "a clean-up wrote outside the arena");
  const std::uint32_t at = list - sorvane::fuzz::kArenaBase;
  for (std::size_t i = 0; i < before.size(); ++i) {
    Require(before[i] == after[i] || (i >= at + kEntries && i < at + kCount + 4),
            "a clean-up wrote outside its list");
  }
  const std::uint32_t count = qel::LoadBigEndian<std::uint32_t>(before.data() + at + kCount);
  const std::uint32_t kept = qel::LoadBigEndian<std::uint32_t>(after.data() + at + kCount);
  Require(count <= 64 && kept + dropped == count, "a clean-up miscounted its list");
  std::uint32_t next = 0;
  for (std::uint32_t k = 0; k < kept; ++k) {
    const std::uint8_t* entry = after.data() + at + kEntries + 16 * k;
    // Looks for each kept entry among the old ones, moving forward only. With A B C D cleaned to A
    // C, A matches at 0, B is skipped and C matches at 2. Stepping past a match keeps one old
    // entry from vouching for two kept ones.
    while (next < count && std::memcmp(before.data() + at + kEntries + 16 * next, entry, 16)) {
      ++next;
    }
    Require(next < count, "a kept entry is not one of the list's, in order");
    ++next;
  }
  Require(draw_distance::DropDeadDescriptors(base, list) == 0,
          "a cleaned list still holds dead entries");
}

// The frame scene assembly over up to 64 events read from the arena's first
// kilobyte (big-endian kind, a, b, c), after a 2D record of the header's
// shape over the mesh address and a spline record of arena bytes were
// gathered; then what the publications promise their readers.
void AssembleScene(std::uint8_t* base, const sorvane::fuzz::CaptureFuzzHeader& header) {
  // Scene state is separate from what ResetCaptureState clears, so it is reset here and again at
  // the end, when the records and publications made below must not reach the next input.
  native_scene::ResetSceneStateForTesting();
  // The guest camera: no sampler thread reading the arena behind the input.
  native_scene::SetCameraSmootherForTesting(nullptr);
  const std::uint8_t* arena = base + sorvane::fuzz::kArenaBase;
  std::vector<sorvane::native_render::FrameEvent> events(64);
  for (std::size_t i = 0; i < events.size(); ++i) {
    const std::uint8_t* e = arena + 16 * i;
    // The mask keeps kinds 0 to 7. The 64 events of 16 bytes fill exactly 1024 bytes, which is
    // where the 2D record's fetch words start.
    events[i] = {sorvane::native_render::FrameEventKind(qel::LoadBigEndian<std::uint32_t>(e) & 7),
                 qel::LoadBigEndian<std::uint32_t>(e + 4), qel::LoadBigEndian<std::uint32_t>(e + 8),
                 qel::LoadBigEndian<std::uint32_t>(e + 12)};
  }
  native_scene::Draw2dRecord record;
  // Takes values 0 to 15, although only 4 and 5 may be published, so the assembly has to drop the
  // others.
  record.a1 = header.slot & 15;
  record.primitives = 1u + header.palette_base;
  // Gives strides of 8 to 256 in steps of 4; an item class of 70 leaves 7, so 8 + 28 = 36.
  record.stride = 8u + 4u * (header.item_class % 63u);
  // An unchecked guest address, so the assembly's vertex reads have to cope with holes and with
  // addresses outside the arena.
  record.vertex_data = header.mesh;
  record.pass_mask = header.class_kind & 63;
  std::memcpy(record.fetch, arena + 1024, sizeof(record.fetch));
  std::memcpy(record.constants, arena + 1100, sizeof(record.constants));
  native_scene::Append2dRecordForTesting(std::move(record));
  native_scene::SplineRecord spline;
  spline.vertex_count = header.slot;
  std::memcpy(spline.constants, arena + 4096, sizeof(spline.constants));
  // The byte count comes from the palette base and the vertex count from the slot, so the two may
  // disagree. A base of 100 gives 1200 bytes whatever the slot says, and the check on published
  // splines demands that they agree.
  const std::size_t bytes = std::min<std::size_t>(12u * header.palette_base, 4096);
  spline.vertices.assign(arena + 8192, arena + 8192 + bytes);
  native_scene::AppendSplineRecordForTesting(std::move(spline));

  native_scene::BuildFrameScene(base, events.data(), events.size());
  // The second build over the same events covers replacing a scene that is already published. It
  // is also why the generation may reach 2.
  native_scene::BuildFrameScene(base, events.data(), events.size());
  for (const native_scene::Draw2dRecord& r : native_scene::Published2dDraws()) {
    // Whatever stride the record came in with, readers of the publication see whole
    // Overlay2dVertex vertices, one for each counted primitive.
    Require(r.stride == sizeof(native_scene::Overlay2dVertex) &&
                r.vertex_bytes.size() == std::size_t{r.primitives} * r.stride &&
                (r.a1 == 4 || r.a1 == 5),
            "a published 2D draw is malformed");
  }
  for (const native_scene::SplineRecord& r : native_scene::PublishedSplines()) {
    Require(r.vertices.size() == std::size_t{r.vertex_count} * sizeof(native_scene::SplineVertex),
            "a published spline's vertices are not its count");
  }
  // No scene at all is allowed, as the events may yield no items. An empty scene, however, must
  // not be published.
  if (const auto scene = native_scene::GetPublishedFrameScene()) {
    Require(!scene->items.empty() && scene->items.size() <= events.size() &&
                scene->generation >= 1 && scene->generation <= 2,
            "a published scene is empty, oversized or misnumbered");
  }
  native_scene::ResetSceneStateForTesting();
}

// The bits for the garment worlds and the fade serving switch them off, while those for the log
// and the quad lists switch them on. A settings byte of 0 therefore means serving on, log and quad
// lists off.
void ApplySettings(std::uint8_t settings) {
  using namespace sorvane::fuzz;
  QEL_FLAG(sorvane_native_render_scene_entity_ident_log).store((settings & kIdentityLogOn) != 0);
  QEL_FLAG(sorvane_native_render_scene_entity_ropa_world_primary)
      .store((settings & kRopaWorldPrimaryOff) == 0);
  QEL_FLAG(sorvane_native_render_scene_entity_ropa_world).store((settings & kRopaWorldOff) == 0);
  QEL_FLAG(sorvane_native_render_scene_entity_fade_serve).store((settings & kFadeServeOff) == 0);
  QEL_FLAG(sorvane_native_render_scene_quadlists).store((settings & kQuadListsOn) != 0);
}

// Drives one input from start to end on the worker thread. The operation and settings bits choose
// the steps, but their order is fixed: entity feeding comes before serving, the steps that take
// writable memory come late, and the entity's removes come last.
void RunInput(std::span<const std::uint8_t> input) {
  sorvane::fuzz::CaptureFuzzHeader header;
  std::span<const std::uint8_t> arena;
  if (!sorvane::fuzz::ParseCaptureFuzzInput(input, header, arena)) return;
  sorvane::fuzz::LoadArena(*space, arena);
  ResetCaptureState(header.renderer_frame);
  const std::uint8_t* base = space->base();

  native_scene::RecordPointerPair(header.handle, header.handle_object);
  if (header.operations & sorvane::fuzz::kDecodeMesh) DecodeMesh(base, header.mesh);
  if (header.operations & sorvane::fuzz::kRegisterModel) {
    // Asked before registration, so that the queue check two lines down can tell a model from
    // other memory. That check must stay ahead of RegisterModelMeshes, which is called whether or
    // not the address is a model.
    const bool model = native_scene::IsRenderModel(base, header.model);
    native_scene::CaptureSceneObject(base, header.model);
    Require(model || QueuedRequests().empty(), "something that is no model registered meshes");
    native_scene::RegisterModelMeshes(base, header.model);
  }
  if (header.operations & sorvane::fuzz::kAddInstance) {
    native_scene::OnAddRenderInstance(base, header.instance);
    // Adding the same instance again must not queue its meshes a second time, which CheckQueue
    // verifies.
    native_scene::OnAddRenderInstance(base, header.instance);
    const std::uint32_t offset = native_scene::ModelPointerOffset();
    // An offset of 0 means none has been found. Otherwise it is one of the 16 aligned words from
    // 0x80 to 0xBC.
    Require(offset == 0 || (offset >= 0x80 && offset <= 0xBC && offset % 4 == 0),
            "the model-pointer offset lies outside the probed range");
  }
  if (header.operations & (sorvane::fuzz::kRegisterModel | sorvane::fuzz::kAddInstance)) {
    CheckQueue(base);
  }
  if (header.operations & sorvane::fuzz::kClassifyShader) ClassifyShader(base, header.shader);
  ApplySettings(header.settings);
  if (header.operations & sorvane::fuzz::kBindWalk) FeedEntity(base, header);
  if (header.operations & sorvane::fuzz::kServe) Serve(base, header);
  if (header.operations & sorvane::fuzz::kSkinnedState) CaptureSkinned(base, header);
  if (header.operations & sorvane::fuzz::kPalettes) SnapshotAndServePalettes(base, header);
  if (header.settings & sorvane::fuzz::kMeshCaptureOn) CaptureMeshes(base, header);
  if (header.settings & sorvane::fuzz::kDescriptorCleanupOn) {
    // Needs writable memory and changes the arena, so it has to stay behind the readers above,
    // whose repeated reads are expected to agree.
    CleanDescriptorList(space->base(), header.instance);
  }
  if (header.settings & sorvane::fuzz::kSceneAssemblyOn) AssembleScene(space->base(), header);
  if (header.operations & sorvane::fuzz::kBindWalk) {
    // Two removes balance the two walks made in FeedEntity. Afterwards the MeshContext may be
    // unknown or still on record, but not alive.
    native_entity::OnUnbindContext(header.entity);
    native_entity::OnUnbindContext(header.entity);
    native_entity::EntityIdentity identity;
    Require(!native_entity::LookupOwner(header.context, &identity) || !identity.alive,
            "an entity removed as often as added is still alive");
  }
}

sorvane::fuzz::InputThread* input_thread = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qel::fuzz::InitFuzzTarget();
  static qel::test::GuestAddressSpace guest_space;
  sorvane::fuzz::CommitArena(guest_space);
  space = &guest_space;
  // Has to be in place before the first input runs, since the guarded reads rely on it to survive
  // a fault on a hole.
  native_scene::InstallGuardedReadHandler();
  // Never joined: it waits for inputs until the process exits.
  input_thread = new sorvane::fuzz::InputThread(&RunInput);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Blocks until RunInput has finished. The span only borrows the fuzzer's buffer, which is valid
  // just for the length of this call, so returning earlier would leave the worker reading freed
  // memory.
  input_thread->Run({data, size});
  return 0;
}
