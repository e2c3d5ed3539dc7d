// The guest texture decoders over an arena of fuzzed guest bytes with
// uncommitted holes: EnsureGuestTextureFromWords (immediate and deferred),
// UpdateGuestTextureInPlace on what it made, and EnsureGuestCubeTexture on
// an object holding the same words, on a recording device. Nothing of the
// guest space but the arena is committed, so a read outside it that is not
// guarded ends the run.
//
// Input: one byte of switches, then six fetch words (big-endian), then the
// arena's bytes. The arena is 16 pages at physical 0x00100000 (read through
// the 0xA0000000 mirror), every fourth page (3, 7, 11, 15) never committed.
// With kIntoArena the words' base and mip address fields are pointed into
// the arena, so that most inputs read fuzzed texels rather than nothing.
//
// Inputs run on a thread of their own (see sorvane_capture_fuzzer.cc: a
// guarded read's fault costs a maps parse on the main thread under
// AddressSanitizer).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "capture/guest/guarded_guest_read.h"
#include "fuzz_input_thread.h"
#include "fuzz_support.h"
#include "qel_test/guest_address_space.h"
#include "qel_test/recording_nrhi_device.h"
#include "renderer/resources/cube_textures.h"
#include "renderer/resources/texture_decode.h"
#include "renderer/resources/texture_lifetime.h"

namespace {

namespace native_scene = sorvane::native_scene;
using qel::fuzz::Require;

constexpr std::uint32_t kArena = 0x00100000;
constexpr std::uint32_t kMirror = 0xA0000000u | kArena;
constexpr std::uint32_t kPageBytes = 0x1000;
constexpr std::uint32_t kPages = 16;

enum Switches : std::uint8_t {
  kDeferred = 1,
  kIntoArena = 2,
  kInPlace = 4,
  kCube = 8,
};

constexpr bool IsHole(std::uint32_t page) { return page % 4 == 3; }

qel::test::GuestAddressSpace* space = nullptr;

void LoadArena(std::span<const std::uint8_t> bytes) {
  for (std::uint32_t page = 0; page < kPages; ++page) {
    if (IsHole(page)) continue;
    std::uint8_t* host = space->at(kMirror + page * kPageBytes);
    std::memset(host, 0, kPageBytes);
    const std::size_t begin = std::size_t{page} * kPageBytes;
    if (begin < bytes.size()) {
      std::memcpy(host, bytes.data() + begin,
                  std::min<std::size_t>(kPageBytes, bytes.size() - begin));
    }
  }
}

// What a successful decode promises about its entry and record.
void CheckDecoded(const native_scene::TextureEntry& entry,
                  const native_scene::DeferredUpload& upload, bool deferred) {
  Require(entry.texture != nullptr, "a decode that succeeded has no texture");
  if (deferred) {
    Require(entry.valid == 0, "a deferred decode is valid before its replay");
    Require(entry.upload_buffers[0] != nullptr, "a deferred decode dropped its staging buffer");
    Require(upload.subresource_count > 0 &&
                upload.subresource_count <= native_scene::DeferredUpload::kMaxSubresources,
            "a deferred decode describes no copies or too many");
    const std::uint64_t size = entry.upload_buffers[0]->GetSize();
    for (std::uint32_t i = 0; i < upload.subresource_count; ++i) {
      const auto& copy = upload.subresources[i];
      Require(
          copy.buffer_offset < size && copy.row_pitch % 256 == 0 && copy.buffer_offset % 512 == 0,
          "a described copy lies outside its staging buffer or is misaligned");
    }
  } else {
    Require(entry.upload_buffers[0] == nullptr, "an immediate decode kept its staging buffer");
  }
}

void RunInput(std::span<const std::uint8_t> input) {
  if (input.size() < 25) return;
  const std::uint8_t switches = input[0];
  std::uint32_t words[6];
  for (int i = 0; i < 6; ++i) {
    words[i] = (std::uint32_t{input[1 + 4 * i]} << 24) | (std::uint32_t{input[2 + 4 * i]} << 16) |
               (std::uint32_t{input[3 + 4 * i]} << 8) | input[4 + 4 * i];
  }
  if (switches & kIntoArena) {
    // Base address field (4 KiB units) and mip address field into the arena.
    words[1] = (words[1] & 0xFFFu) | ((kArena + ((words[1] >> 12) & 0xF) * kPageBytes) & ~0xFFFu);
    words[5] = (words[5] & 0xFFFu) | ((kArena + ((words[5] >> 12) & 0xF) * kPageBytes) & ~0xFFFu);
  }
  LoadArena(input.subspan(25));

  qel::test::RecordingNrhiDevice device;
  qel::graphics::NativeGuestOutputRenderContext context;
  context.device = &device;
  context.cmd = &device.cmd();
  const bool deferred = (switches & kDeferred) != 0;
  native_scene::DeferredUpload upload;

  if (switches & kCube) {
    // The object's words at +28, big-endian, at the arena's start.
    std::uint8_t* object = space->at(kMirror + 28);
    for (int i = 0; i < 6; ++i) {
      for (int b = 0; b < 4; ++b)
        object[4 * i + b] = static_cast<std::uint8_t>(words[i] >> (24 - 8 * b));
    }
    native_scene::TextureEntry cube;
    native_scene::ScopedDeferredUpload installed(deferred ? &upload : nullptr);
    if (native_scene::EnsureGuestCubeTexture(context, space->base(), kMirror, cube)) {
      CheckDecoded(cube, upload, deferred);
      Require(cube.sample_count == 0, "a cube placed fingerprint samples");
    }
    native_scene::ReleaseTextureEntry(&device, cube);
    return;
  }

  native_scene::TextureEntry entry;
  bool made = false;
  {
    native_scene::ScopedDeferredUpload installed(deferred ? &upload : nullptr);
    made = native_scene::EnsureGuestTextureFromWords(context, space->base(), words, entry);
  }
  if (!made) {
    Require(entry.texture == nullptr, "a refused decode left a texture");
    return;
  }
  CheckDecoded(entry, upload, deferred);
  Require(entry.sample_count <= 64, "more than 64 fingerprint samples");
  if (deferred) native_scene::UploadDecodedTexture(context, entry, upload);
  if (switches & kInPlace) {
    device.cmd().Clear();
    const bool updated = native_scene::UpdateGuestTextureInPlace(context, space->base(), entry);
    Require(updated == (device.cmd().commands().size() == 5),
            "an in-place update recorded other than its five commands");
  }
  native_scene::ReleaseTextureEntry(&device, entry);
}

sorvane::fuzz::InputThread* input_thread = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qel::fuzz::InitFuzzTarget();
  static qel::test::GuestAddressSpace guest_space;
  for (std::uint32_t page = 0; page < kPages; ++page) {
    if (!IsHole(page)) guest_space.Commit(kMirror + page * kPageBytes, kPageBytes);
  }
  space = &guest_space;
  native_scene::InstallGuardedReadHandler();
  // Never joined: it waits for inputs until the process exits.
  input_thread = new sorvane::fuzz::InputThread(&RunInput);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  input_thread->Run({data, size});
  return 0;
}
