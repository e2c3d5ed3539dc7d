#pragma once

// The Vulkan presenter: keeps the guest output images the Vulkan GPU backend
// writes each guest frame, shows the newest one in the window through a
// Vulkan swap chain with one of two paint effects, lets the UI drawers draw
// on top in the same render pass, and copies the guest output for
// screenshots. The base presenter decides when to connect to the surface,
// when to paint and which mailbox slot is newest.
//
// Made by the Vulkan provider over its device and UI samplers, on the UI
// thread, which also destroys it. What Create makes lives as long as the
// presenter and is only read afterwards by the paint, refresh and capture
// threads; the surface connection, the guest output images and the paint
// pipelines come and go while it lives.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "qel/ui/presenter.h"
#include "qel/ui/vulkan/ui_samplers.h"
#include "qel/ui/vulkan/vulkan_device.h"
#include "qel/ui/vulkan/vulkan_instance.h"
#include "qel/ui/vulkan/vulkan_submission_tracker.h"

namespace qel::ui::vulkan {

class VulkanPresenter final : public Presenter {
 public:
  static constexpr std::size_t kPaintSubmissionCount = 3;
  static constexpr std::size_t kEffectCount = 2;
  // The intermediate image of a multi-step paint.
  static constexpr VkFormat kIntermediateFormat = VK_FORMAT_A2B10G10R10_UNORM_PACK32;

  // Null when the surface-independent objects cannot be made, after a log
  // line and with everything made so far destroyed.
  static std::unique_ptr<VulkanPresenter> Create(HostGpuLossCallback host_gpu_loss_callback,
                                                 const VulkanDevice* vulkan_device,
                                                 const UISamplers* ui_samplers);

  // The Surface::TypeBit mask of the window surfaces an instance with these
  // extensions can make: X11 windows need VK_KHR_surface and
  // VK_KHR_xlib_surface.
  static std::uint32_t GetSurfaceTypesSupportedByInstance(
      const VulkanInstance::Extensions& instance_extensions);

  ~VulkanPresenter() override;

  std::uint32_t GetSupportedSurfaceTypes() const override;
  bool CaptureGuestOutput(RawImage& image) override;

  const VulkanDevice* vulkan_device() const { return vulkan_device_; }
  // The UI part of the paints; the immediate drawer frees its resources by
  // it.
  VulkanSubmissionTracker& ui_submission_tracker() { return ui_submission_tracker_; }

 protected:
  SurfacePaintConnectResult ConnectOrReconnectPaintingToSurfaceFromUIThread(
      Surface& surface, std::uint32_t width, std::uint32_t height, bool was_paintable,
      bool& is_vsync_implicit) override;
  void DisconnectPaintingFromSurfaceFromUIThreadImpl() override;
  bool RefreshGuestOutputImpl(std::uint32_t mailbox_index, std::uint32_t image_width,
                              std::uint32_t image_height, const GuestOutputRefresher& refresher,
                              bool& is_8_bit) override;
  PaintResult PaintAndPresentImpl(bool execute_ui_drawers) override;

 private:
  // Everything one paint uses.
  class PaintContext {
   public:
    // One of the paint submissions, used round-robin.
    class Submission {
     public:
      static std::unique_ptr<Submission> Create(const VulkanDevice* vulkan_device);
      ~Submission();
      Submission(const Submission&) = delete;
      Submission& operator=(const Submission&) = delete;

      VkSemaphore acquire_semaphore() const { return acquire_semaphore_; }
      VkCommandPool command_pool() const { return command_pool_; }
      VkCommandBuffer command_buffer() const { return command_buffer_; }

     private:
      explicit Submission(const VulkanDevice* vulkan_device) : vulkan_device_(vulkan_device) {}
      bool Initialize();

      const VulkanDevice* vulkan_device_;
      // Signalled by the acquisition of the swap chain image.
      VkSemaphore acquire_semaphore_ = VK_NULL_HANDLE;
      // Transient, on the graphics and compute family.
      VkCommandPool command_pool_ = VK_NULL_HANDLE;
      VkCommandBuffer command_buffer_ = VK_NULL_HANDLE;
    };

    struct GuestOutputPaintPipeline {
      VkPipeline intermediate_pipeline = VK_NULL_HANDLE;
      VkPipeline swapchain_pipeline = VK_NULL_HANDLE;
      // The swap chain render pass format swapchain_pipeline was made for.
      VkFormat swapchain_format = VK_FORMAT_UNDEFINED;
    };

    struct UISetupCommandBuffer {
      VkCommandPool command_pool = VK_NULL_HANDLE;
      VkCommandBuffer command_buffer = VK_NULL_HANDLE;
      std::uint64_t last_usage_submission = 0;
    };

    struct SwapchainFramebuffer {
      VkImageView image_view = VK_NULL_HANDLE;
      VkFramebuffer framebuffer = VK_NULL_HANDLE;
    };

    explicit PaintContext(const VulkanDevice* vulkan_device)
        : vulkan_device(vulkan_device), submission_tracker(vulkan_device) {}

    // Waits for the paint submissions when there was a swap chain.
    void DestroySwapchainAndVulkanSurface();

    const VulkanDevice* vulkan_device;
    std::array<std::unique_ptr<Submission>, kPaintSubmissionCount> submissions;
    VulkanSubmissionTracker submission_tracker;
    std::array<GuestOutputPaintPipeline, kEffectCount> guest_output_paint_pipelines;
    VkDescriptorPool guest_output_descriptor_pool = VK_NULL_HANDLE;
    std::array<VkDescriptorSet, kPaintSubmissionCount> guest_output_descriptor_sets = {};
    std::vector<UISetupCommandBuffer> ui_setup_command_buffers;
    std::size_t ui_setup_command_buffer_current_index = SIZE_MAX;
    VkRenderPass swapchain_render_pass = VK_NULL_HANDLE;
    VkFormat swapchain_render_pass_format = VK_FORMAT_UNDEFINED;
    bool swapchain_render_pass_clear_load_op = false;
    VkSurfaceKHR vulkan_surface = VK_NULL_HANDLE;
    std::uint32_t present_queue_family = UINT32_MAX;
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    VkExtent2D swapchain_extent = {};
    bool swapchain_is_fifo = false;
    std::vector<VkImage> swapchain_images;
    std::vector<SwapchainFramebuffer> swapchain_framebuffers;
    std::vector<VkSemaphore> swapchain_present_semaphores;
    // Of replaced swap chains, kept until the presenter goes.
    std::vector<VkSemaphore> retired_swapchain_present_semaphores;
  };

  VulkanPresenter(HostGpuLossCallback host_gpu_loss_callback, const VulkanDevice* vulkan_device,
                  const UISamplers* ui_samplers)
      : Presenter(std::move(host_gpu_loss_callback)),
        vulkan_device_(vulkan_device),
        ui_samplers_(ui_samplers),
        guest_output_image_refresher_submission_tracker_(vulkan_device),
        ui_submission_tracker_(vulkan_device),
        paint_context_(vulkan_device) {}

  bool InitializeSurfaceIndependent();

  const VulkanDevice* vulkan_device_;
  const UISamplers* ui_samplers_;
  VkDescriptorSetLayout guest_output_image_descriptor_set_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout guest_output_paint_pipeline_layout_ = VK_NULL_HANDLE;
  VkShaderModule guest_output_paint_vs_ = VK_NULL_HANDLE;
  std::array<VkShaderModule, kEffectCount> guest_output_paint_fs_ = {};
  VkRenderPass guest_output_intermediate_render_pass_ = VK_NULL_HANDLE;
  std::uint64_t guest_output_image_next_version_ = 0;
  // The marker submissions after each guest output refresh.
  VulkanSubmissionTracker guest_output_image_refresher_submission_tracker_;
  VulkanSubmissionTracker ui_submission_tracker_;
  PaintContext paint_context_;
};

}  // namespace qel::ui::vulkan
