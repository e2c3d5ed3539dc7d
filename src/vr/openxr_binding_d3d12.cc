// The Direct3D 12 binding: XR_KHR_D3D12_enable with the renderer's device and
// direct queue. No runtime on this system offers the extension, so bring-up
// on this backend ends at the extension check; the device checks, the
// session binding and the blit objects of this backend are not built yet and
// refuse plainly should a runtime get that far.

#include <stdexcept>

#include "qel/graphics/native_rhi.h"
#include "vr/openxr_binding.h"
#include "vr/openxr_bridge.h"

namespace sorvane::vr {

namespace {

class D3D12Binding final : public GraphicsBinding {
 public:
  const char* api_name() const override { return "D3D12"; }
  const char* extension_name() const override { return "XR_KHR_D3D12_enable"; }
  void ResolveFunctions(Bridge& bridge) override {
    ResolveXrFunction("xrGetD3D12GraphicsRequirementsKHR", &get_requirements_, bridge.instance);
  }
  void CheckDevice(Bridge& /*bridge*/) override { Refuse(); }
  const void* SessionBinding() override {
    Refuse();
    return nullptr;
  }
  std::int64_t ChooseFormat(const std::vector<std::int64_t>& formats) const override {
    // DXGI: R8G8B8A8_UNORM_SRGB, B8G8R8A8_UNORM_SRGB, R8G8B8A8_UNORM, B8G8R8A8_UNORM.
    for (std::int64_t wanted : {29, 91, 28, 87}) {
      for (std::int64_t offered : formats) {
        if (offered == wanted) return wanted;
      }
    }
    return 0;
  }
  void CreateBlitObjects(Bridge& /*bridge*/) override { Refuse(); }
  void Release() override {}
  bool has_blit_pipeline() const override { return false; }
  bool IsSrgbFormat(std::int64_t format) const override { return format == 29 || format == 91; }
  std::unique_lock<std::mutex> LockQueue() override { return {}; }
  void SubmitBlit(Bridge& /*bridge*/, const qel::graphics::NativeGuestOutputRenderContext& /*ctx*/,
                  const BlitTarget* /*targets*/, std::uint32_t /*count*/) override {
    Refuse();
  }
  bool WaitForBlit(std::uint32_t /*timeout_ms*/) override { return true; }
  std::uint64_t source_transitions() const override { return 0; }

 private:
  [[noreturn]] static void Refuse() {
    throw std::runtime_error("OpenXR D3D12 sessions are not supported by this build");
  }
  PFN_xrVoidFunction get_requirements_ = nullptr;
};

}  // namespace

std::unique_ptr<GraphicsBinding> MakeD3D12Binding(
    const qel::graphics::NativeGuestOutputRenderContext& ctx) {
  if (ctx.d3d12_device == nullptr || ctx.d3d12_queue == nullptr) return nullptr;
  return std::make_unique<D3D12Binding>();
}

}  // namespace sorvane::vr
