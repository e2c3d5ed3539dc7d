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

class VulkanPresenter;

// What a UI drawer gets in a Vulkan paint: the paint's command buffer inside
// the swap chain render pass (viewport and scissor set to the whole image),
// the UI timeline's indices and the render pass the drawer's pipelines are
// made for. Lives for one draw pass on the UI thread.
class VulkanUIDrawContext final : public UIDrawContext {
 public:
  VulkanUIDrawContext(Presenter& presenter, std::uint32_t render_target_width,
                      std::uint32_t render_target_height, VkCommandBuffer draw_command_buffer,
                      std::uint64_t submission_index_current,
                      std::uint64_t submission_index_completed, VkRenderPass render_pass,
                      VkFormat render_pass_format)
      : UIDrawContext(presenter, render_target_width, render_target_height),
        draw_command_buffer_(draw_command_buffer),
        submission_index_current_(submission_index_current),
        submission_index_completed_(submission_index_completed),
        render_pass_(render_pass),
        render_pass_format_(render_pass_format) {}

  VkCommandBuffer draw_command_buffer() const { return draw_command_buffer_; }
  // The UI timeline index under which what is recorded now executes.
  std::uint64_t submission_index_current() const { return submission_index_current_; }
  // Its completed index, updated at this paint.
  std::uint64_t submission_index_completed() const { return submission_index_completed_; }
  VkRenderPass render_pass() const { return render_pass_; }
  VkFormat render_pass_format() const { return render_pass_format_; }

 private:
  VkCommandBuffer draw_command_buffer_;
  std::uint64_t submission_index_current_;
  std::uint64_t submission_index_completed_;
  VkRenderPass render_pass_;
  VkFormat render_pass_format_;
};

class VulkanPresenter final : public Presenter {
 public:
  static constexpr std::size_t kPaintSubmissionCount = 3;
  static constexpr std::size_t kEffectCount = 2;
  // The intermediate image of a multi-step paint.
  static constexpr VkFormat kIntermediateFormat = VK_FORMAT_A2B10G10R10_UNORM_PACK32;

  static constexpr VkFormat kGuestOutputFormat = VK_FORMAT_A2B10G10R10_UNORM_PACK32;

  // What a refresher gets (the Vulkan GPU backend's swap). It writes the
  // whole guest frame into image with command buffers of its own on the
  // device's graphics and compute queue. When image_ever_written_previously
  // is false the image's contents and layout are undefined; when true it
  // holds the previous refresh in SHADER_READ_ONLY_OPTIMAL layout and paints
  // may still read it, so the first access waits for the fragment shader
  // stage. Returning true, it leaves the image in SHADER_READ_ONLY_OPTIMAL
  // layout with its writes visible to fragment shader reads, and sets
  // SetIs8Bit when the content has only 8 bits per component. image_version
  // changes whenever the slot's image is replaced.
  class VulkanGuestOutputRefreshContext final : public GuestOutputRefreshContext {
   public:
    VulkanGuestOutputRefreshContext(bool& is_8_bit, VkImage image, VkImageView image_view,
                                    std::uint64_t image_version,
                                    bool image_ever_written_previously)
        : GuestOutputRefreshContext(is_8_bit),
          image_(image),
          image_view_(image_view),
          image_version_(image_version),
          image_ever_written_previously_(image_ever_written_previously) {}

    VkImage image() const { return image_; }
    VkImageView image_view() const { return image_view_; }
    std::uint64_t image_version() const { return image_version_; }
    bool image_ever_written_previously() const { return image_ever_written_previously_; }

   private:
    VkImage image_;
    VkImageView image_view_;
    std::uint64_t image_version_;
    bool image_ever_written_previously_;
  };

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

  // For UI drawers during a paint that runs them: a command buffer in the
  // recording state, submitted in the paint's batch before the paint's own
  // buffer, for work outside the render pass (texture uploads). The same
  // buffer for the whole paint; null on failure. UI thread only.
  VkCommandBuffer AcquireUISetupCommandBufferFromUIThread();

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
  // The guest output of one mailbox slot (kGuestOutputFormat: red in bits
  // 0-9, green 10-19, blue 20-29), held by its slot and by the paints and
  // captures that read it.
  class GuestOutputImage {
   public:
    static std::unique_ptr<GuestOutputImage> Create(const VulkanDevice* vulkan_device,
                                                    std::uint32_t width, std::uint32_t height);
    ~GuestOutputImage();
    GuestOutputImage(const GuestOutputImage&) = delete;
    GuestOutputImage& operator=(const GuestOutputImage&) = delete;

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    VkImage image() const { return image_; }
    VkImageView view() const { return view_; }

   private:
    GuestOutputImage(const VulkanDevice* vulkan_device, std::uint32_t width, std::uint32_t height)
        : vulkan_device_(vulkan_device), width_(width), height_(height) {}
    bool Initialize();

    const VulkanDevice* vulkan_device_;
    std::uint32_t width_;
    std::uint32_t height_;
    VkImage image_ = VK_NULL_HANDLE;
    VkDeviceMemory memory_ = VK_NULL_HANDLE;
    VkImageView view_ = VK_NULL_HANDLE;
  };

  struct GuestOutputImageInstance {
    std::shared_ptr<GuestOutputImage> image;
    // Unique number of the image now in the slot.
    std::uint64_t version = UINT64_MAX;
    // On the refresher tracker: the marker submission after the last
    // refresh.
    std::uint64_t last_refresher_submission = 0;
    bool ever_successfully_refreshed = false;
  };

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
      // Puts a new unsignalled semaphore in place of the acquire semaphore
      // and gives the old one, which an acquisition may have left signalled,
      // for the caller to keep until the device is idle; null (and nothing
      // changed) when no new one can be made.
      VkSemaphore ReplaceAcquireSemaphore();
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
      // On the UI timeline: the paint that last submitted it.
      std::uint64_t last_usage_submission_index = 0;
    };

    // A descriptor set's image and the paint that last read it.
    struct GuestOutputImagePaintRef {
      std::uint64_t last_paint_submission = 0;
      std::shared_ptr<GuestOutputImage> image;
    };

    struct SwapchainFramebuffer {
      VkImageView image_view = VK_NULL_HANDLE;
      VkFramebuffer framebuffer = VK_NULL_HANDLE;
    };

    explicit PaintContext(const VulkanDevice* device)
        : vulkan_device(device), submission_tracker(device) {}

    // A swap chain sized to the window within the device's and the
    // surface's limits, with the chosen format, image count and present
    // mode. Null on failure, then the outputs are unspecified.
    static VkSwapchainKHR CreateSwapchainForVulkanSurface(
        const VulkanDevice* vulkan_device, VkSurfaceKHR surface, std::uint32_t width,
        std::uint32_t height, VkSwapchainKHR old_swapchain, std::uint32_t& present_queue_family_out,
        VkFormat& image_format_out, VkExtent2D& image_extent_out, bool& is_fifo_out);
    // Releases what was made per swap chain image, after every paint so far
    // completed, and gives up the swap chain for the caller to destroy or to
    // pass on as the old one.
    VkSwapchainKHR PrepareForSwapchainRetirement();
    void DestroySwapchainAndVulkanSurface();

    const VulkanDevice* vulkan_device;
    std::array<std::unique_ptr<Submission>, kPaintSubmissionCount> submissions;
    VulkanSubmissionTracker submission_tracker;
    std::array<GuestOutputPaintPipeline, kEffectCount> guest_output_paint_pipelines;
    VkDescriptorPool guest_output_descriptor_pool = VK_NULL_HANDLE;
    std::array<VkDescriptorSet, kPaintSubmissionCount> guest_output_descriptor_sets = {};
    std::array<GuestOutputImagePaintRef, kPaintSubmissionCount> guest_output_image_paint_refs;
    std::uint64_t guest_output_swapchain_paint_last_submission = 0;
    // Flows have one step, so these stay empty.
    std::unique_ptr<GuestOutputImage> guest_output_intermediate_image;
    std::uint64_t guest_output_intermediate_paint_last_submission = 0;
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
    // Of replaced swap chains, and acquire semaphores a failed submission
    // left signalled; kept until the presenter goes.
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
  // Steps of a connection once the swap chain exists.
  SurfacePaintConnectResult FinishConnection(VkFormat format, bool& is_vsync_implicit);
  // Null on failure.
  VkPipeline CreateGuestOutputPaintPipeline(GuestOutputPaintEffect effect,
                                            VkRenderPass render_pass);

  const VulkanDevice* vulkan_device_;
  const UISamplers* ui_samplers_;
  VkDescriptorSetLayout guest_output_image_descriptor_set_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout guest_output_paint_pipeline_layout_ = VK_NULL_HANDLE;
  VkShaderModule guest_output_paint_vs_ = VK_NULL_HANDLE;
  std::array<VkShaderModule, kEffectCount> guest_output_paint_fs_ = {};
  VkRenderPass guest_output_intermediate_render_pass_ = VK_NULL_HANDLE;
  std::uint64_t guest_output_image_next_version_ = 0;
  // Written only by the refreshing thread; paints and captures take
  // references to the images under the base's mailbox lock.
  std::array<GuestOutputImageInstance, kGuestOutputMailboxSize> guest_output_images_;
  // The marker submissions after each guest output refresh.
  VulkanSubmissionTracker guest_output_image_refresher_submission_tracker_;
  VulkanSubmissionTracker ui_submission_tracker_;
  PaintContext paint_context_;
};

}  // namespace qel::ui::vulkan
