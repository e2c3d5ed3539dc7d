/*
 * Runs the photo flow frame by frame: UpdatePhotoGrabWindow begins and ends it and lets a watchdog
 * and a shutter burst adjust it, while GrabNativePhoto moves the picture. A flow starts with
 * either the native grab or the forced-readback window armed, and the watchdog can change the
 * first into the second. The GPU shrinks the output into a small target and copies it into one of
 * two readback buffers; a later call tiles the newest finished copy into guest memory. The state
 * lives in one PhotoGrabStore. The window and the burst must not be armed together, because each
 * saves the settings it finds.
 */
#include "renderer/frame/photo_grab.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "capture/capture_stats.h"
#include "capture/guest/guarded_guest_read.h"
#include "capture/guest/guest_value_reads.h"
#include "capture/hooks/scene_switch.h"
#include "capture/renderer_link.h"
#include "capture/stores/instance_registration.h"
#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/graphics/command_processor.h"
#include "qel/graphics/texture_util.h"
#include "qel/memory/address_layout.h"
#include "renderer/binding_layouts.h"
#include "renderer/frame/setting_hold.h"
#include "renderer/frame/yield_rules.h"
#include "renderer/gpu_state.h"
#include "renderer/pipeline_set.h"
#include "renderer/renderer_state_owner.h"
#include "renderer/scene_queries.h"

namespace sorvane::native_scene {

namespace nrhi = qel::graphics::nrhi;
using qel::graphics::NativeGuestOutputRenderContext;

namespace {

constexpr std::int64_t kMs = 1'000'000;
// A gap between two updates longer than this makes UpdatePhotoGrabWindow restart the watchdog's
// clock, since no grab could have landed in it.
constexpr std::int64_t kFlowGapNs = 300 * kMs;
constexpr std::int64_t kPhotoStampWindowNs = 3'000 * kMs;
// Longest time without a written grab before RunWatchdog gives up on the native grab for the rest
// of the flow.
constexpr std::int64_t kWatchdogNs = 700 * kMs;
constexpr std::int64_t kBurstCapNs = 1'500 * kMs;
// The burst stays open this long after the grab's end stamp. With a request at 10,000 ms and its
// end at 10,200 ms it closes once 10,350 ms has passed.
constexpr std::int64_t kBurstAfterCompletionNs = 150 * kMs;
// Exactly one 1152 x 640 picture of 4 bytes per pixel: 4608 x 640 = 2,949,120 bytes.
constexpr std::int32_t kForcedReadbackLength = static_cast<std::int32_t>(kGrabBytes);
// 1% above 16:9: a wider output is cropped to its centred 16:9 part.
constexpr double kWideAspect = 1.7955556;
constexpr std::uint32_t kParamConstants = kSceneParamConstants;
constexpr std::uint32_t kParamSource = kSceneParamDiffuse;
constexpr std::uint32_t kGuestPage = 0x1000;

// The backend settings one arming changes, with what it saved.
struct ForcedReadbacks {
  // Makes Restore harmless when nothing was armed, so that EndFlow, the watchdog and the store's
  // destructor can call it without asking.
  bool armed = false;
  std::int32_t saved_length = 0;
  bool saved_suppression = false;
  bool saved_half_pixel = false;

  // Call it only while not armed, as a second call would save the forced values as if they were
  // the user's. A positive length is the user's own and stays; only zero or less is replaced by
  // the size of one grab.
  void Arm() {
    auto& length = FLAGS_native_render_force_resolve_readback_max_length_storage_();
    saved_length = length.load();
    if (saved_length <= 0) length.store(kForcedReadbackLength);
    SuppressDrawsHold().Take();
    saved_suppression = SuppressDrawsHold().saved();
    auto& half_pixel = FLAGS_readback_resolve_half_pixel_offset_storage_();
    saved_half_pixel = half_pixel.load();
    if (!saved_half_pixel) half_pixel.store(true);
    armed = true;
  }
  // Puts back only what Arm changed: a length that was already positive and a half-pixel offset
  // that was already on are left alone. The suppression goes back through its hold, which needs
  // one Give for the Take in Arm.
  void Restore() {
    if (!armed) return;
    if (saved_length <= 0) {
      FLAGS_native_render_force_resolve_readback_max_length_storage_().store(saved_length);
    }
    SuppressDrawsHold().Give();
    if (!saved_half_pixel) FLAGS_readback_resolve_half_pixel_offset_storage_().store(false);
    armed = false;
  }
};

// One mapped readback buffer. `submission` is the GPU submission that carries its copy, and
// `pending` stays true from the recording until CollectReadback takes or drops the picture.
struct ReadbackSlot {
  nrhi::Buffer* buffer = nullptr;
  const std::uint8_t* mapped = nullptr;
  std::uint64_t submission = 0;
  bool pending = false;
};

// "GPU Commands" only, but for the two atomics.
struct PhotoGrabState {
  bool flow_active = false;
  // The watchdog's starting point, not strictly the flow's start: UpdatePhotoGrabWindow moves it
  // forward after a pause.
  std::int64_t flow_start_ns = 0;
  std::int64_t last_seen_ns = 0;
  // True while this flow has done its part with the synchronous compilation hold, so that Take and
  // Give run once per flow and not once per frame.
  bool compile_override = false;
  ForcedReadbacks window;
  ForcedReadbacks burst;
  std::int64_t burst_start_ns = 0;
  std::atomic<bool> native_grab_armed{false};
  // Set when the readback buffers cannot be made, and not cleared in this file: later flows then
  // begin directly with the forced-readback window.
  bool native_grab_disabled = false;
  // Advances only when a picture reached guest memory; -1 keeps it out of the watchdog's maximum
  // until then.
  std::int64_t last_grab_frame_ns = -1;
  std::uint32_t grab_frames = 0;
  std::uint64_t grab_time_us = 0;
  ReadbackSlot slots[2];
  bool slots_made = false;
  // The slot that takes the next recording; it flips between 0 and 1 after each one.
  std::uint32_t current_slot = 0;
  bool write_failure_logged = false;
};
// The photo flow's state and the card query, a renderer store; its reset puts
// back the settings the forced readbacks changed and ends the flow.
struct PhotoGrabStore {
  PhotoGrabState state;
  std::atomic<PhotoCardQuery> card_query{nullptr};
  // Both restores come before the flow flag is cleared. The burst goes first, as in EndFlow, so
  // that settings are given back in the reverse of the order in which they could have been taken.
  ~PhotoGrabStore() {
    state.burst.Restore();
    state.window.Restore();
    SetPhotoFlowActive(false);
  }
};

PhotoGrabStore& Store() { return RendererStore<PhotoGrabStore>(); }

PhotoCardState CardState() {
  const PhotoCardQuery query = Store().card_query.load(std::memory_order_relaxed);
  if (query) return query();
  return PhotoCardState{PhotoDisplayYielded(), PhotoDisplayResumeNs()};
}

void CloseBurst() { Store().state.burst.Restore(); }

void ArmWindow() { Store().state.window.Arm(); }

// Closes whichever way the flow was running. The exchange clears the native grab flag and tells in
// one step whether it was still set, so after a watchdog fallback only the window's branch runs.
void EndFlow() {
  Store().state.flow_active = false;
  CloseBurst();
  if (Store().state.native_grab_armed.exchange(false)) {
    const std::uint64_t average =
        Store().state.grab_frames ? Store().state.grab_time_us / Store().state.grab_frames : 0;
    QEL_LOG_INFO(qel::log::core(),
                 "native-scene: photo flow ended - native grab wrote {} frames (avg tile+write {} "
                 "us)",
                 Store().state.grab_frames, average);
  }
  if (Store().state.window.armed) {
    const bool suppression = Store().state.window.saved_suppression;
    Store().state.window.Restore();
    QEL_LOG_INFO(qel::log::core(), "native-scene: photo flow ended - resolve readback{} restored",
                 suppression ? " + suppression" : "");
  }
}

// Starts the counters afresh and picks the flow's method: the window when the setting is off or
// the native grab is disabled, else the native grab.
void BeginFlow(std::int64_t now_ns) {
  Store().state.flow_active = true;
  Store().state.flow_start_ns = now_ns;
  Store().state.last_grab_frame_ns = -1;
  Store().state.grab_frames = 0;
  Store().state.grab_time_us = 0;
  // Copies left over from an earlier flow are forgotten here, or CollectReadback could write an
  // old picture over the new flow's target.
  for (ReadbackSlot& slot : Store().state.slots) slot.pending = false;
  if (!QEL_FLAG(sorvane_native_render_scene_photo_grab_native) ||
      Store().state.native_grab_disabled) {
    ArmWindow();
    QEL_LOG_INFO(qel::log::core(),
                 "native-scene: photo flow - forcing small-resolve CPU readback (the photo grab "
                 "reads the resolved screenshot target from guest memory){}",
                 Store().state.window.saved_suppression ? " + emulated draw suppression OFF" : "");
    return;
  }
  Store().state.native_grab_armed.store(true);
  QEL_LOG_INFO(qel::log::core(),
               "native-scene: photo flow - NATIVE grab armed (suppression stays on; native output "
               "CPU-tiled into the guest screenshot target; display card yields to emulated; "
               "shutter burst on grab request)");
}

// The photo stamp keeps the flow alive for a while after photo mode itself stops reporting a
// reason. A stamp 2,900 ms old still counts and one 3,000 ms old does not; a negative stamp means
// there was no photo activity.
bool FlowWanted(std::int64_t now_ns) {
  if (!QEL_FLAG(sorvane_native_render_scene_photo_readback)) return false;
  if (PhotoModeActiveReason(KeptGuestMemoryBase())) return true;
  const std::int64_t photo = ActivityStampNs(ActivityStamp::kPhotoActivity);
  return photo >= 0 && now_ns - photo < kPhotoStampWindowNs;
}

// Replaces a native grab that delivers nothing with the forced-readback window. While the card is
// yielded to, the native frame is not drawn and no grab can arrive, so that time is not judged.
void RunWatchdog(std::int64_t now_ns) {
  const PhotoCardState card = CardState();
  if (card.yielded || Store().state.window.armed || !Store().state.native_grab_armed.load()) return;
  // The wait counts from the latest of three events. With the flow begun at 1,000 ms, the last
  // grab at 1,500 ms and the card's yield over at 1,800 ms, the fallback comes after 2,500 ms.
  const std::int64_t base =
      std::max({Store().state.flow_start_ns, Store().state.last_grab_frame_ns, card.resume_ns});
  if (now_ns - base <= kWatchdogNs) return;
  Store().state.native_grab_armed.store(false);
  // The burst must close before the window arms. Otherwise the window would find the burst's
  // forced length, take it for the user's setting and save the wrong value to restore.
  CloseBurst();
  ArmWindow();
  QEL_LOG_WARN(qel::log::core(),
               "native-scene: photo flow - native grab produced no frames for 700 ms; falling "
               "back to the forced-readback window{}",
               Store().state.window.saved_suppression ? " + suppression lifted" : "");
}

// Opens and closes the burst from the two capture stamps. With the window armed there is nothing
// to do, as the window already forces the same settings for the whole flow.
void RunShutterBurst(std::int64_t now_ns) {
  if (Store().state.window.armed || !Store().state.native_grab_armed.load()) return;
  const std::int64_t request = ActivityStampNs(ActivityStamp::kPhotoCaptureBegin);
  const std::int64_t completed = ActivityStampNs(ActivityStamp::kPhotoCaptureEnd);
  // An end stamp no later than the request belongs to an earlier grab, so the present one is still
  // running. Without a newer end stamp the burst stays open until the 1.5 s cap.
  const bool pending = completed <= request || now_ns - completed <= kBurstAfterCompletionNs;
  const bool open = request >= 0 && now_ns - request < kBurstCapNs && pending;
  if (open && !Store().state.burst.armed) {
    Store().state.burst.Arm();
    Store().state.burst_start_ns = now_ns;
    QEL_LOG_INFO(qel::log::core(),
                 "native-scene: photo grab REQUEST - shutter burst OPEN (suppression lifted + "
                 "<=0x2D0000 kFull readbacks; the shot + card-composite frames render and land in "
                 "guest memory; closes when the grab completes)");
  } else if (!open && Store().state.burst.armed) {
    // `pending` still being true here means that the time cap closed the burst and not the grab's
    // end, which is what the log line reports.
    CloseBurst();
    QEL_LOG_INFO(qel::log::core(),
                 "native-scene: shutter burst closed after {} ms ({}) - suppression + readback "
                 "restored",
                 (now_ns - Store().state.burst_start_ns) / kMs,
                 pending ? "1.5 s cap" : "grab completed");
  }
}

// --- The native grab.

bool MakeReadbackSlots(nrhi::Device& device) {
  bool made = true;
  for (ReadbackSlot& slot : Store().state.slots) {
    nrhi::BufferDesc desc;
    desc.size = kGrabBytes;
    desc.memory = nrhi::MemoryKind::kReadback;
    slot.buffer = device.CreateBuffer(desc);
    if (slot.buffer) slot.mapped = static_cast<const std::uint8_t*>(device.MapBuffer(slot.buffer));
    if (!slot.buffer || !slot.mapped) {
      made = false;
      break;
    }
  }
  if (made) {
    Store().state.slots_made = true;
    return true;
  }
  // Undoes a half-made pair; the loop also meets slots that were never reached, whose null buffer
  // is skipped. Clearing each slot keeps DropPhotoGrabBuffers from destroying a buffer twice.
  for (ReadbackSlot& slot : Store().state.slots) {
    if (slot.buffer) {
      if (slot.mapped) device.UnmapBuffer(slot.buffer);
      device.DestroyBuffer(slot.buffer);
    }
    slot = {};
  }
  // The armed flag is left set on purpose of the fallback: RunWatchdog acts only while it is set,
  // and moves this flow to the window once its time runs out.
  Store().state.native_grab_disabled = true;
  QEL_LOG_ERROR(qel::log::core(),
                "native-scene: photo grab readback creation failed - native grab disabled "
                "(watchdog will fall back)");
  return false;
}

// Follows the guest's pointer to the object that describes the target and accepts it only at
// exactly 1152 x 640. The && order matters, since the object address must have been read before
// its fields are.
bool GuestTargetValid(const std::uint8_t* base) {
  std::uint32_t object = 0, width = 0, height = 0;
  return ReadGuestU32(base, kGrabObjectPointer, object) &&
         ReadGuestU32(base, object + kGrabObjectWidthOffset, width) &&
         ReadGuestU32(base, object + kGrabObjectHeightOffset, height) && width == kGrabWidth &&
         height == kGrabHeight;
}

// Guest memory is written by the guest's own threads all the time, so the
// target is writable whenever it is mapped; the guarded copy catches read
// faults only, so every page is probed by a guarded read first.
bool WriteGuestTarget(const std::uint8_t* base, const std::vector<std::uint8_t>& tiled) {
  const std::uint32_t address = kGrabTargetAddress;
  std::uint8_t* target =
      const_cast<std::uint8_t*>(base) + address + qel::GuestAddressHostOffset(address);
  // The target starts on a page boundary, so one byte per 4 KiB step touches each of its 720
  // pages. All probes come before the copy, so a page that fails its probe leaves the old picture
  // whole.
  for (std::uint32_t offset = 0; offset < tiled.size(); offset += kGuestPage) {
    std::uint8_t probe = 0;
    if (!GuardedGuestRead(&probe, target + offset, 1)) return false;
  }
  std::memcpy(target, tiled.data(), tiled.size());
  return true;
}

// Keeps its allocation between frames, so that the 2.9 MB buffer is not allocated again for each
// grab.
std::vector<std::uint8_t>& ThreadStaging() {
  thread_local std::vector<std::uint8_t> staging;
  return staging;
}

// Takes the newest finished copy, tiles it and writes it to the guest. A slot counts as finished
// once the completed submission number has passed its own: submission 41 is ready when the device
// reports 42.
void CollectReadback(nrhi::Device& device, const std::uint8_t* base, nrhi::Format format,
                     std::int64_t now_ns) {
  const std::uint64_t completed = device.GetCompletedSubmission();
  auto ready = [&](const ReadbackSlot& slot) {
    return slot.pending && slot.submission < completed;
  };
  ReadbackSlot* taken = nullptr;
  // With both ready, the higher submission is the later picture. For 40 and 41 the slot with 41 is
  // written and the one with 40 is dropped below.
  if (ready(Store().state.slots[0]) && ready(Store().state.slots[1])) {
    taken = Store().state.slots[0].submission > Store().state.slots[1].submission
                ? &Store().state.slots[0]
                : &Store().state.slots[1];
  } else if (ready(Store().state.slots[0])) {
    taken = &Store().state.slots[0];
  } else if (ready(Store().state.slots[1])) {
    taken = &Store().state.slots[1];
  }
  if (!taken) return;

  const auto start = std::chrono::steady_clock::now();
  // Must come before the first read through `mapped`, so that the CPU sees the GPU's bytes and not
  // stale cached ones.
  device.InvalidateBufferRange(taken->buffer, 0, kGrabBytes);
  std::vector<std::uint8_t>& staging = ThreadStaging();
  // The cheap check of the guest's object comes first, then the format check inside the tiling,
  // and guest memory is touched last.
  const bool written = GuestTargetValid(base) && TileGrabPixels(taken->mapped, format, staging) &&
                       WriteGuestTarget(base, staging);
  // A failed attempt leaves last_grab_frame_ns where it was, which is what lets the watchdog run
  // out.
  if (written) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    Store().state.grab_time_us += static_cast<std::uint64_t>(elapsed.count());
    Store().state.last_grab_frame_ns = now_ns;
    if (Store().state.grab_frames++ == 0) {
      QEL_LOG_INFO(qel::log::core(),
                   "native-scene: photo grab - first native frame written to guest 0x{:08X} via "
                   "the 0xA0000000 view (tiled BE ARGB 1152x640)",
                   kGrabTargetPhysical);
    }
  } else if (!Store().state.write_failure_logged) {
    Store().state.write_failure_logged = true;
    QEL_LOG_WARN(qel::log::core(),
                 "native-scene: photo grab - guest target validation/write FAILED (dims chain "
                 "mismatch or unmapped page); the window watchdog will fall back to forced "
                 "readbacks");
  }
  // Frees every finished slot, written or not. The older picture is never written after the newer
  // one, and a failed write does not block the next recording.
  for (ReadbackSlot& slot : Store().state.slots) {
    if (slot.submission < completed) slot.pending = false;
  }
}

// Draws the output into the small target, then copies that target into the current slot. The
// target is expected in the render target state and is returned to it; the caller has checked that
// the slot is free.
void RecordReadback(const NativeGuestOutputRenderContext& context, nrhi::Texture* target,
                    nrhi::TextureView* output_view, nrhi::ResourceState& output_state) {
  nrhi::Cmd& cmd = *context.cmd;
  ReadbackSlot& slot = Store().state.slots[Store().state.current_slot];
  cmd.TransitionTexture(context.output, output_state, nrhi::ResourceState::kPixelShaderRead);
  cmd.FlushBarriers();
  cmd.SetBindingLayout(GpuState().scene_layout);
  cmd.SetPipeline(GpuState().pso_down);
  cmd.SetRenderTargets(target, nullptr);
  cmd.SetViewport({0.0f, 0.0f, float(kGrabWidth), float(kGrabHeight), 0.0f, 1.0f});
  cmd.SetScissor({0, 0, std::int32_t(kGrabWidth), std::int32_t(kGrabHeight)});
  cmd.SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleList);
  const double width = context.output_width, height = context.output_height;
  // A zero height gives aspect 0, which selects no crop and avoids the division.
  const GrabCrop crop = GrabCropForAspect(height > 0.0 ? width / height : 0.0);
  // The size of one source texel comes first, then the crop's x and y scale and its x and y
  // offset; the height is never cropped.
  const float constants[8] = {width > 0.0 ? float(1.0 / width) : 0.0f,
                              height > 0.0 ? float(1.0 / height) : 0.0f,
                              0.0f,
                              0.0f,
                              crop.scale_x,
                              1.0f,
                              crop.offset_x,
                              0.0f};
  cmd.SetRootConstants(kParamConstants, 8, constants, 0);
  cmd.SetTextureView(kParamSource, output_view);
  cmd.Draw(3, 0);
  cmd.TransitionTexture(target, nrhi::ResourceState::kRenderTarget,
                        nrhi::ResourceState::kCopySource);
  cmd.TransitionTexture(context.output, nrhi::ResourceState::kPixelShaderRead,
                        nrhi::ResourceState::kRenderTarget);
  cmd.FlushBarriers();
  // The rows are 4608 bytes apart with no padding, as TileGrabPixels expects. That is 18 x 256, so
  // it also meets D3D12's 256-byte pitch alignment.
  cmd.CopyTextureToBuffer(slot.buffer, 0, kGrabRowPitch, target, 0, kGrabWidth, kGrabHeight);
  cmd.TransitionTexture(target, nrhi::ResourceState::kCopySource,
                        nrhi::ResourceState::kRenderTarget);
  cmd.FlushBarriers();
  output_state = nrhi::ResourceState::kRenderTarget;
  // The overlays are drawn next, so the full output must be bound again with its own viewport and
  // scissor.
  cmd.SetRenderTargets(context.output, nullptr);
  cmd.SetViewport(
      {0.0f, 0.0f, float(context.output_width), float(context.output_height), 0.0f, 1.0f});
  cmd.SetScissor({0, 0, std::int32_t(context.output_width), std::int32_t(context.output_height)});
  // Remembers the submission now being recorded, which carries the copy above; CollectReadback
  // compares it with the completed one.
  slot.submission = context.device->GetCurrentSubmission();
  slot.pending = true;
  Store().state.current_slot ^= 1;
}

}  // namespace

void SetPhotoCardQuery(PhotoCardQuery query) {
  Store().card_query.store(query, std::memory_order_relaxed);
}

std::int64_t PhotoClockNs() { return CaptureClockNs(); }

// Publishes the flow flag, then begins or ends the flow and runs its two checks. The watchdog runs
// before the burst, so that a fallback in this frame already keeps a new burst from opening.
void UpdatePhotoGrabWindow(std::int64_t now_ns) {
  if (Store().state.flow_active && Store().state.last_seen_ns != 0 &&
      now_ns - Store().state.last_seen_ns > kFlowGapNs) {
    // A pause in native frames restarts the watchdog's clock.
    Store().state.flow_start_ns = now_ns;
  }
  Store().state.last_seen_ns = now_ns;
  const bool active = FlowWanted(now_ns);
  SetPhotoFlowActive(active);

  if (!active) {
    if (Store().state.compile_override) {
      SyncCompilationHold().Give();
      Store().state.compile_override = false;
    }
    if (Store().state.flow_active) EndFlow();
    return;
  }
  if (!Store().state.compile_override) {
    if (SyncCompilationHold().Take()) {
      QEL_LOG_INFO(qel::log::core(),
                   "native-scene: photo flow - shader compilation synchronous (the one-shot card "
                   "compose can't skip still-compiling draws)");
    }
    // Set whatever Take returned, so the hold is asked once per flow and given back once at its
    // end.
    Store().state.compile_override = true;
  }
  if (!Store().state.flow_active) BeginFlow(now_ns);
  RunWatchdog(now_ns);
  RunShutterBurst(now_ns);
}

GrabCrop GrabCropForAspect(double aspect) {
  GrabCrop crop;
  if (aspect > kWideAspect) {
    // For 3440 x 1440 the aspect is 2.389, the scale 0.744 and the offset 0.128, so x runs from
    // 0.128 to 0.872. Narrower outputs keep the defaults and are used in full width.
    crop.scale_x = static_cast<float>((16.0 / 9.0) / aspect);
    crop.offset_x = (1.0f - crop.scale_x) * 0.5f;
  }
  return crop;
}

bool TileGrabPixels(const std::uint8_t* pixels, nrhi::Format format,
                    std::vector<std::uint8_t>& tiled) {
  if (format != nrhi::Format::RGB10A2_UNORM && format != nrhi::Format::RGBA8_UNORM) return false;
  tiled.resize(kGrabBytes);
  const bool packed10 = format == nrhi::Format::RGB10A2_UNORM;
  for (std::uint32_t y = 0; y < kGrabHeight; ++y) {
    const std::uint8_t* row = pixels + std::size_t{y} * kGrabRowPitch;
    // Works in groups of four pixels, whose 16 bytes lie together in the tiled layout, so the
    // tiled offset is computed once per group. The last argument is log2 of the 4 bytes per pixel.
    for (std::uint32_t x = 0; x < kGrabWidth; x += 4) {
      const std::int32_t group = qel::graphics::texture_util::GetTiledOffset2D(
          static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), kGrabWidth, 2);
      // Skips a group whose 16 bytes would not fit in the buffer; its place keeps what `tiled`
      // held before.
      if (group < 0 || std::uint32_t(group) + 16 > kGrabBytes) continue;
      for (std::uint32_t i = 0; i < 4; ++i) {
        const std::uint8_t* texel = row + (x + i) * 4;
        std::uint8_t red = texel[0], green = texel[1], blue = texel[2];
        if (packed10) {
          // The top 8 bits of each 10-bit channel, red lowest.
          const std::uint32_t word = std::uint32_t{texel[0]} | std::uint32_t{texel[1]} << 8 |
                                     std::uint32_t{texel[2]} << 16 | std::uint32_t{texel[3]} << 24;
          // Red fills bits 0-9, green 10-19 and blue 20-29, so each shift drops a channel's two
          // lowest bits: 512 becomes 128.
          red = static_cast<std::uint8_t>(word >> 2);
          green = static_cast<std::uint8_t>(word >> 12);
          blue = static_cast<std::uint8_t>(word >> 22);
        }
        // The guest reads 0xFFRRGGBB as a big-endian word.
        std::uint8_t* out = tiled.data() + group + i * 4;
        out[0] = 0xFF;
        out[1] = red;
        out[2] = green;
        out[3] = blue;
      }
    }
  }
  return true;
}

void GrabNativePhoto(const NativeGuestOutputRenderContext& context, const std::uint8_t* base,
                     nrhi::ResourceState& output_state, std::int64_t now_ns) {
  nrhi::Texture* target = GpuState().blur_outline.popup[0];
  nrhi::TextureView* output_view = OutputView();
  if (!Store().state.native_grab_armed.load() || Store().state.native_grab_disabled ||
      !GpuState().pso_down || !target || !output_view || !base) {
    return;
  }
  nrhi::Device& device = *context.device;
  if (!Store().state.slots_made && !MakeReadbackSlots(device)) return;
  // Collecting comes first because it frees finished slots. If the current one is still pending
  // the GPU may be writing it, so this frame records nothing instead of reusing it.
  CollectReadback(device, base, target->GetFormat(), now_ns);
  if (Store().state.slots[Store().state.current_slot].pending) return;
  RecordReadback(context, target, output_view, output_state);
}

// A slot with a buffer is also mapped, since MakeReadbackSlots keeps no half-made slot. The
// disabled flag is not changed here.
void DropPhotoGrabBuffers(nrhi::Device& device) {
  for (ReadbackSlot& slot : Store().state.slots) {
    if (slot.buffer) {
      device.UnmapBuffer(slot.buffer);
      device.DestroyBuffer(slot.buffer);
    }
    slot = {};
  }
  Store().state.slots_made = false;
  Store().state.current_slot = 0;
}

bool NativeGrabArmed() { return Store().state.native_grab_armed.load(); }
bool PhotoWindowArmed() { return Store().state.window.armed; }
bool ShutterBurstOpen() { return Store().state.burst.armed; }
bool NativeGrabDisabled() { return Store().state.native_grab_disabled; }
// Pictures written in the present flow, or in the last one after it ended; BeginFlow sets it back
// to zero.
std::uint32_t NativeGrabFrames() { return Store().state.grab_frames; }

}  // namespace sorvane::native_scene
