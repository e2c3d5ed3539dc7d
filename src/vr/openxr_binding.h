#pragma once

// What differs between the graphics backends in the OpenXR bridge: the
// runtime extension, the device checks, the session's graphics binding, the
// swapchain format numbers and the blit objects. Chosen by the frame
// context's API tag.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openxr/openxr.h>

namespace qel::graphics {
struct NativeGuestOutputRenderContext;
}  // namespace qel::graphics

namespace sorvane::vr {

struct Bridge;

class GraphicsBinding {
 public:
  virtual ~GraphicsBinding() = default;

  // "Vulkan" or "D3D12", as the bridge's texts say it.
  virtual const char* api_name() const = 0;
  // The one instance extension the binding needs.
  virtual const char* extension_name() const = 0;
  // Resolves the binding's instance functions (in the table's fifth place).
  virtual void ResolveFunctions(Bridge& bridge) = 0;
  // Takes the context's device and checks it against the runtime's
  // requirements (its GPU, its version).
  virtual void CheckDevice(Bridge& bridge) = 0;
  // The session create info's next chain: the binding's structure.
  virtual const void* SessionBinding() = 0;
  // The runtime's format of choice among those listed; 0 when none fits.
  virtual std::int64_t ChooseFormat(const std::vector<std::int64_t>& formats) const = 0;
  // The blit's command, synchronisation and pipeline objects.
  virtual void CreateBlitObjects(Bridge& bridge) = 0;
  // Releases what the binding holds, the device references last; waits
  // for a copy still in flight first, and leaves the copy's objects alive
  // when it does not finish.
  virtual void Release() = 0;
  virtual bool has_blit_pipeline() const = 0;

  // Whether the format number is an sRGB one (the swapchain encodes on
  // write, so the copy decodes).
  virtual bool IsSrgbFormat(std::int64_t format) const = 0;
  // The lock under which the runtime's calls that may use the renderer's
  // queue (acquire, wait, release, end frame) and the copy's submission run;
  // an empty lock where the backend needs none.
  virtual std::unique_lock<std::mutex> LockQueue() = 0;
  // One eye's copy: the swapchain image (a native handle as in
  // EyeSwapchain::images) and the blit constants.
  struct BlitTarget {
    std::uint64_t image = 0;
    float constants[4] = {};
  };
  // Records the copy of the context's output into the targets (one per
  // eye, in eye order) and submits it on the renderer's queue; the caller
  // holds LockQueue. Throws with the step's text.
  virtual void SubmitBlit(Bridge& bridge, const qel::graphics::NativeGuestOutputRenderContext& ctx,
                          const BlitTarget* targets, std::uint32_t count) = 0;
  // Waits at most timeout_ms for the submitted copy; false when it has not
  // finished.
  virtual bool WaitForBlit(std::uint32_t timeout_ms) = 0;
  // How many copies moved the output to a readable layout and back.
  virtual std::uint64_t source_transitions() const = 0;
};

// Null when the context belongs to no backend with a binding.
std::unique_ptr<GraphicsBinding> MakeVulkanBinding(
    const qel::graphics::NativeGuestOutputRenderContext& ctx);
std::unique_ptr<GraphicsBinding> MakeD3D12Binding(
    const qel::graphics::NativeGuestOutputRenderContext& ctx);

}  // namespace sorvane::vr
