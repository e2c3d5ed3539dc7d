// The null runtime's swapchains, frames, events and located views, driven
// through the bridge's function table (the real loader and its core
// validation layer between).

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "openxr_fixture.h"
#include "qel/ui/vulkan/vulkan_device.h"

namespace sorvane::vr::test {
namespace {

// Drives a simulated OpenXR runtime from the application's side, then checks both what each call
// answers and what the runtime recorded. The fixture starts the bridge before each test and
// supplies helpers that make a swapchain, list its images and fill one with a colour through
// Vulkan. Tests steer the runtime through its mutable script, call the bridge's function table,
// and read the effects back from a shared record. Call order is the main subject: acquire, wait
// and release for images, and wait, begin and end for frames inside a running session.
class NullXrTest : public OpenXrTest {
 protected:
  // The base set-up runs first because the bridge is started from ctx_. A failed assertion here
  // makes GoogleTest skip the test body, so tests may use the bridge without checking it.
  void SetUp() override {
    OpenXrTest::SetUp();
    ASSERT_TRUE(BridgeInitialize(*ctx_));
  }

  // Makes a plain 2D swapchain: one sample, face, array layer and mip level. A failed create is
  // reported but does not stop the test, since ASSERT macros cannot be used in a function that
  // returns a value; callers that depend on the handle check it. The caller also destroys it.
  XrSwapchain CreateSwapchain(std::int64_t format, std::uint32_t width, std::uint32_t height,
                              XrSwapchainUsageFlags usage) {
    Bridge& b = GetBridge();
    auto info = XrStruct<XrSwapchainCreateInfo>(XR_TYPE_SWAPCHAIN_CREATE_INFO);
    info.usageFlags = usage;
    info.format = format;
    info.sampleCount = 1;
    info.width = width;
    info.height = height;
    info.faceCount = 1;
    info.arraySize = 1;
    info.mipCount = 1;
    XrSwapchain swapchain = XR_NULL_HANDLE;
    EXPECT_EQ(b.xr.createSwapchain(b.session, &info, &swapchain), XR_SUCCESS);
    return swapchain;
  }

  // Uses OpenXR's two-call pattern: a capacity of zero asks for the count, then a second call
  // fills an array of that size. Each element needs its type set beforehand, which is why the
  // vector is filled from a typed struct.
  std::vector<XrSwapchainImageVulkan2KHR> Images(XrSwapchain swapchain) {
    Bridge& b = GetBridge();
    std::uint32_t count = 0;
    EXPECT_EQ(b.xr.enumerateSwapchainImages(swapchain, 0, &count, nullptr), XR_SUCCESS);
    std::vector<XrSwapchainImageVulkan2KHR> images(
        count, XrStruct<XrSwapchainImageVulkan2KHR>(XR_TYPE_SWAPCHAIN_IMAGE_VULKAN2_KHR));
    EXPECT_EQ(
        b.xr.enumerateSwapchainImages(swapchain, count, &count,
                                      reinterpret_cast<XrSwapchainImageBaseHeader*>(images.data())),
        XR_SUCCESS);
    return images;
  }

  // Clears an image, which the runtime handed out in
  // COLOR_ATTACHMENT_OPTIMAL, and returns it in that layout.
  void Clear(VkImage image, VkClearColorValue color) {
    // Records, submits and finishes the work before returning, so the caller can release or read
    // the image straight away. A failed ASSERT leaves just this helper; the calling test carries
    // on.
    const auto& vk = handles_.vulkan_device->functions();
    const VkDevice device = handles_.device;
    VkCommandPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Command buffers from this pool may be submitted only to queues of the same family, so it has
    // to match the queue acquired below.
    pool_info.queueFamilyIndex = handles_.queue_family_index;
    VkCommandPool pool = VK_NULL_HANDLE;
    ASSERT_EQ(vk.vkCreateCommandPool(device, &pool_info, nullptr, &pool), VK_SUCCESS);
    VkCommandBufferAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    alloc.commandPool = pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    ASSERT_EQ(vk.vkAllocateCommandBuffers(device, &alloc, &cmd), VK_SUCCESS);
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    vk.vkBeginCommandBuffer(cmd, &begin);
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    // Mip level 0 and array layer 0, which is the whole image as CreateSwapchain makes it. The
    // clear reuses this range.
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    // The old layout must be the one the image is really in, or its contents are undefined.
    // vkCmdClearColorImage does not accept the attachment layout, hence the move to a transfer
    // layout.
    barrier.oldLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    vk.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                            0, 0, nullptr, 0, nullptr, 1, &barrier);
    vk.vkCmdClearColorImage(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &color, 1,
                            &barrier.subresourceRange);
    // Makes the clear's writes visible to later colour attachment use and restores the layout in
    // which the image has to go back to the runtime.
    barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    vk.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                            0, 0, nullptr, 0, nullptr, 1, &barrier);
    vk.vkEndCommandBuffer(cmd);
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    {
      // Vulkan requires access to a queue to be externally synchronised, so the acquired queue is
      // held across both the submit and the wait, and let go at the end of the block.
      auto queue = handles_.AcquireQueue();
      EXPECT_EQ(vk.vkQueueSubmit(queue.queue, 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
      // Takes the place of a fence: the pool below must not be destroyed while its command buffer
      // is still pending. Destroying the pool also frees that buffer.
      EXPECT_EQ(vk.vkQueueWaitIdle(queue.queue), VK_SUCCESS);
    }
    vk.vkDestroyCommandPool(device, pool, nullptr);
  }
};

TEST_F(NullXrTest, SwapchainImagesAreRealImagesHandedOutInOrder) {
  Bridge& b = GetBridge();
  // Transfer destination too: the test clears an image by a transfer.
  constexpr XrSwapchainUsageFlags kUsage = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT |
                                           XR_SWAPCHAIN_USAGE_MUTABLE_FORMAT_BIT |
                                           XR_SWAPCHAIN_USAGE_TRANSFER_DST_BIT;
  // Width and height differ so that swapping them would show up in the record.
  const XrSwapchain swapchain = CreateSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 6, 4, kUsage);
  ASSERT_NE(swapchain, XR_NULL_HANDLE);
  // A reference to the runtime's live record, so the later checks see changes made by calls in
  // between.
  const NullXrRecord& r = NullXrRecordState();
  ASSERT_EQ(r.swapchains.size(), 1u);
  EXPECT_EQ(r.swapchains[0].info.width, 6u);
  EXPECT_EQ(r.swapchains[0].info.height, 4u);
  EXPECT_EQ(r.swapchains[0].info.format, VK_FORMAT_R8G8B8A8_SRGB);
  EXPECT_EQ(r.swapchains[0].info.usageFlags, kUsage);
  EXPECT_EQ(r.live.at("swapchain"), 1);
  const std::vector<XrSwapchainImageVulkan2KHR> images = Images(swapchain);
  ASSERT_EQ(images.size(), 3u);
  for (std::size_t i = 0; i < images.size(); ++i) {
    // The handles that come back through the loader must be the very images the runtime recorded,
    // in the same order.
    EXPECT_EQ(images[i].image, r.swapchains[0].images[i]);
    EXPECT_NE(images[i].image, VK_NULL_HANDLE);
  }

  auto acquire_info = XrStruct<XrSwapchainImageAcquireInfo>(XR_TYPE_SWAPCHAIN_IMAGE_ACQUIRE_INFO);
  auto wait_info = XrStruct<XrSwapchainImageWaitInfo>(XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO);
  wait_info.timeout = XR_INFINITE_DURATION;
  auto release_info = XrStruct<XrSwapchainImageReleaseInfo>(XR_TYPE_SWAPCHAIN_IMAGE_RELEASE_INFO);
  // Waiting or releasing before an acquire is out of order.
  EXPECT_EQ(b.xr.waitSwapchainImage(swapchain, &wait_info), XR_ERROR_CALL_ORDER_INVALID);
  EXPECT_EQ(b.xr.releaseSwapchainImage(swapchain, &release_info), XR_ERROR_CALL_ORDER_INVALID);
  // A value no three-image swapchain would give, so reading 0 afterwards proves that the call
  // wrote the index.
  std::uint32_t index = 99;
  ASSERT_EQ(b.xr.acquireSwapchainImage(swapchain, &acquire_info, &index), XR_SUCCESS);
  EXPECT_EQ(index, 0u);
  // Released only once waited for; one wait at a time.
  EXPECT_EQ(b.xr.releaseSwapchainImage(swapchain, &release_info), XR_ERROR_CALL_ORDER_INVALID);
  ASSERT_EQ(b.xr.waitSwapchainImage(swapchain, &wait_info), XR_SUCCESS);
  EXPECT_EQ(b.xr.waitSwapchainImage(swapchain, &wait_info), XR_ERROR_CALL_ORDER_INVALID);

  // The image is the application's in COLOR_ATTACHMENT_OPTIMAL; what it
  // draws reads back (unorm view of the sRGB bytes: stored as given).
  Clear(images[0].image, VkClearColorValue{{1.0f, 0.0f, 0.0f, 1.0f}});
  ASSERT_EQ(b.xr.releaseSwapchainImage(swapchain, &release_info), XR_SUCCESS);
  EXPECT_EQ(r.swapchains[0].last_released, 0);
  std::vector<std::uint8_t> texels;
  {
    auto queue = handles_.AcquireQueue();
    texels = NullXrReadImage(swapchain, 0);
  }
  // Tightly packed rows: 6 by 4 texels at 4 bytes each gives 96 bytes.
  ASSERT_EQ(texels.size(), 6u * 4u * 4u);
  // The index is a byte offset, stepping one RGBA texel at a time. Channel values 0.0 and 1.0
  // encode to 0 and 255 with or without the sRGB curve, so the expected bytes are exact.
  for (std::size_t i = 0; i < texels.size(); i += 4) {
    ASSERT_EQ(texels[i], 255) << i;
    ASSERT_EQ(texels[i + 1], 0) << i;
    ASSERT_EQ(texels[i + 2], 0) << i;
    ASSERT_EQ(texels[i + 3], 255) << i;
  }
  // Valid indices are 0 to 2; one past the end yields an empty result.
  EXPECT_TRUE(NullXrReadImage(swapchain, 3).empty());

  // Round robin; a fourth acquire with three out is out of order.
  for (std::uint32_t want : {1u, 2u, 0u}) {
    // Image 0 has been released, so the cycle goes on with 1 and 2 and wraps to 0. Nothing is
    // released inside the loop, which leaves all three images out.
    ASSERT_EQ(b.xr.acquireSwapchainImage(swapchain, &acquire_info, &index), XR_SUCCESS);
    EXPECT_EQ(index, want);
  }
  EXPECT_EQ(b.xr.acquireSwapchainImage(swapchain, &acquire_info, &index),
            XR_ERROR_CALL_ORDER_INVALID);
  // A scripted broken runtime answers any index.
  ASSERT_EQ(b.xr.waitSwapchainImage(swapchain, &wait_info), XR_SUCCESS);
  // Gives one image back first, because an acquire with all three out was just refused.
  ASSERT_EQ(b.xr.releaseSwapchainImage(swapchain, &release_info), XR_SUCCESS);
  NullXrScriptState().acquire_index = 7;
  ASSERT_EQ(b.xr.acquireSwapchainImage(swapchain, &acquire_info, &index), XR_SUCCESS);
  EXPECT_EQ(index, 7u);

  // A format the runtime did not offer is refused; destroy takes it off.
  auto info = XrStruct<XrSwapchainCreateInfo>(XR_TYPE_SWAPCHAIN_CREATE_INFO);
  // Filled in by hand because CreateSwapchain expects success, and this call has to fail.
  info.usageFlags = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT;
  info.format = VK_FORMAT_R16G16B16A16_SFLOAT;
  info.sampleCount = info.width = info.height = info.faceCount = info.arraySize = info.mipCount = 1;
  XrSwapchain other = XR_NULL_HANDLE;
  EXPECT_EQ(b.xr.createSwapchain(b.session, &info, &other), XR_ERROR_SWAPCHAIN_FORMAT_UNSUPPORTED);
  // Destroying works even though acquired images have not been released. The record entry stays in
  // place, marked as destroyed, so index 0 can still be read below.
  EXPECT_EQ(b.xr.destroySwapchain(swapchain), XR_SUCCESS);
  EXPECT_EQ(r.live.at("swapchain"), 0);
  EXPECT_TRUE(r.swapchains[0].destroyed);
}

TEST_F(NullXrTest, FramesFollowTheSessionAndRecordTheirLayers) {
  Bridge& b = GetBridge();
  const NullXrRecord& r = NullXrRecordState();
  auto event = XrStruct<XrEventDataBuffer>(XR_TYPE_EVENT_DATA_BUFFER);
  // Set-up leaves no event waiting, so the one polled next is the one pushed here.
  EXPECT_EQ(b.xr.pollEvent(b.instance, &event), XR_EVENT_UNAVAILABLE);
  PushNullXrSessionState(XR_SESSION_STATE_READY);
  event = XrStruct<XrEventDataBuffer>(XR_TYPE_EVENT_DATA_BUFFER);
  ASSERT_EQ(b.xr.pollEvent(b.instance, &event), XR_SUCCESS);
  // Checked before the cast below, since the buffer may be read as a session event only when its
  // type says so.
  ASSERT_EQ(event.type, XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED);
  const auto& changed = reinterpret_cast<const XrEventDataSessionStateChanged&>(event);
  EXPECT_EQ(changed.session, b.session);
  EXPECT_EQ(changed.state, XR_SESSION_STATE_READY);

  auto wait = XrStruct<XrFrameWaitInfo>(XR_TYPE_FRAME_WAIT_INFO);
  auto state = XrStruct<XrFrameState>(XR_TYPE_FRAME_STATE);
  auto begin = XrStruct<XrFrameBeginInfo>(XR_TYPE_FRAME_BEGIN_INFO);
  auto end = XrStruct<XrFrameEndInfo>(XR_TYPE_FRAME_END_INFO);
  end.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
  // The READY event alone does not make the session run; beginSession does.
  EXPECT_EQ(b.xr.waitFrame(b.session, &wait, &state), XR_ERROR_SESSION_NOT_RUNNING);
  auto session_begin = XrStruct<XrSessionBeginInfo>(XR_TYPE_SESSION_BEGIN_INFO);
  session_begin.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
  ASSERT_EQ(b.xr.beginSession(b.session, &session_begin), XR_SUCCESS);
  EXPECT_TRUE(r.session_running);

  // Begin needs a wait, end a begin.
  EXPECT_EQ(b.xr.beginFrame(b.session, &begin), XR_ERROR_CALL_ORDER_INVALID);
  // A positive time keeps the call valid apart from its order, so the order is what gets refused.
  // The refused call is still recorded, as the first entry of frame_ends.
  end.displayTime = 1;
  EXPECT_EQ(b.xr.endFrame(b.session, &end), XR_ERROR_CALL_ORDER_INVALID);
  // Set before waitFrame, the call that reports it in the frame state.
  NullXrScriptState().should_render = false;
  ASSERT_EQ(b.xr.waitFrame(b.session, &wait, &state), XR_SUCCESS);
  EXPECT_EQ(state.predictedDisplayTime, 1'000'000'000);
  EXPECT_EQ(state.shouldRender, XR_FALSE);
  ASSERT_EQ(b.xr.beginFrame(b.session, &begin), XR_SUCCESS);
  end.displayTime = state.predictedDisplayTime;
  // Ends a frame with no layers, which becomes the second entry of frame_ends.
  ASSERT_EQ(b.xr.endFrame(b.session, &end), XR_SUCCESS);

  // A frame with a projection and a quad layer over one swapchain image.
  const XrSwapchain swapchain =
      CreateSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 8, 4, XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT);
  NullXrScriptState().should_render = true;
  ASSERT_EQ(b.xr.waitFrame(b.session, &wait, &state), XR_SUCCESS);
  // One frame after the first: 1,000,000,000 + 11,111,111 ns, a step of 1/90 second.
  EXPECT_EQ(state.predictedDisplayTime, 1'011'111'111);
  EXPECT_EQ(state.shouldRender, XR_TRUE);
  ASSERT_EQ(b.xr.beginFrame(b.session, &begin), XR_SUCCESS);

  auto view_state = XrStruct<XrViewState>(XR_TYPE_VIEW_STATE);
  auto locate = XrStruct<XrViewLocateInfo>(XR_TYPE_VIEW_LOCATE_INFO);
  locate.viewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
  locate.displayTime = state.predictedDisplayTime;
  locate.space = b.local_space;
  XrView views[2] = {XrStruct<XrView>(XR_TYPE_VIEW), XrStruct<XrView>(XR_TYPE_VIEW)};
  std::uint32_t count = 0;
  ASSERT_EQ(b.xr.locateViews(b.session, &locate, &view_state, 2, &count, views), XR_SUCCESS);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(view_state.viewStateFlags, NullXrScript::kAllLocationBits);
  EXPECT_FLOAT_EQ(views[1].pose.position.x, 0.032f);
  EXPECT_FLOAT_EQ(views[0].fov.angleLeft, -0.8f);
  auto head = XrStruct<XrSpaceLocation>(XR_TYPE_SPACE_LOCATION);
  ASSERT_EQ(b.xr.locateSpace(b.view_space, b.local_space, state.predictedDisplayTime, &head),
            XR_SUCCESS);
  EXPECT_EQ(head.locationFlags, NullXrScript::kAllLocationBits);
  EXPECT_FLOAT_EQ(head.pose.position.y, 1.6f);
  auto grip = XrStruct<XrSpaceLocation>(XR_TYPE_SPACE_LOCATION);
  // The time 5 is an arbitrary marker looked up in the record below. The call succeeds with no
  // location flags set, so success alone does not mean the pose is usable.
  ASSERT_EQ(b.xr.locateSpace(b.left_grip_space, b.local_space, 5, &grip), XR_SUCCESS);
  EXPECT_EQ(grip.locationFlags, 0u);
  // Guards the unsigned subtractions below from wrapping. Counting back from the end picks the
  // three calls just made: views, head, then left grip.
  ASSERT_GE(r.locates.size(), 3u);
  EXPECT_EQ(r.locates[r.locates.size() - 3].space, "views");
  EXPECT_EQ(r.locates[r.locates.size() - 3].base, "local");
  EXPECT_EQ(r.locates[r.locates.size() - 2].space, "view");
  EXPECT_EQ(r.locates[r.locates.size() - 1].space, "/user/hand/left");
  EXPECT_EQ(r.locates[r.locates.size() - 1].time, 5);

  std::uint32_t index = 0;
  auto acquire_info = XrStruct<XrSwapchainImageAcquireInfo>(XR_TYPE_SWAPCHAIN_IMAGE_ACQUIRE_INFO);
  auto wait_info = XrStruct<XrSwapchainImageWaitInfo>(XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO);
  wait_info.timeout = XR_INFINITE_DURATION;
  auto release_info = XrStruct<XrSwapchainImageReleaseInfo>(XR_TYPE_SWAPCHAIN_IMAGE_RELEASE_INFO);
  // The full cycle must come before endFrame, because a layer shows the image its swapchain
  // released last.
  ASSERT_EQ(b.xr.acquireSwapchainImage(swapchain, &acquire_info, &index), XR_SUCCESS);
  ASSERT_EQ(b.xr.waitSwapchainImage(swapchain, &wait_info), XR_SUCCESS);
  ASSERT_EQ(b.xr.releaseSwapchainImage(swapchain, &release_info), XR_SUCCESS);

  XrCompositionLayerProjectionView projection_views[2];
  for (int e = 0; e < 2; ++e) {
    projection_views[e] =
        XrStruct<XrCompositionLayerProjectionView>(XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW);
    projection_views[e].pose = views[e].pose;
    projection_views[e].fov = views[e].fov;
    projection_views[e].subImage.swapchain = swapchain;
    // The eyes share one 8 by 4 image side by side: eye 0 takes x from 0 to 4, eye 1 from 4 to 8.
    projection_views[e].subImage.imageRect = {{e * 4, 0}, {4, 4}};
  }
  auto projection = XrStruct<XrCompositionLayerProjection>(XR_TYPE_COMPOSITION_LAYER_PROJECTION);
  projection.space = b.local_space;
  projection.viewCount = 2;
  projection.views = projection_views;
  auto quad = XrStruct<XrCompositionLayerQuad>(XR_TYPE_COMPOSITION_LAYER_QUAD);
  quad.space = b.view_space;
  quad.eyeVisibility = XR_EYE_VISIBILITY_BOTH;
  quad.subImage.swapchain = swapchain;
  quad.subImage.imageRect = {{0, 0}, {8, 4}};
  // No rotation, 2 metres ahead, as -Z is forward. Being placed in view space, the quad follows
  // the head. Its 3.0 by 1.5 size keeps the 2:1 shape of the 8 by 4 image.
  quad.pose = {{0, 0, 0, 1}, {0, 0, -2}};
  quad.size = {3.0f, 1.5f};
  // Holds pointers to the local structs, so a later change to quad is seen through layers[1]. The
  // structs must outlive the endFrame calls that use them.
  const XrCompositionLayerBaseHeader* layers[] = {
      reinterpret_cast<const XrCompositionLayerBaseHeader*>(&projection),
      reinterpret_cast<const XrCompositionLayerBaseHeader*>(&quad)};
  end.displayTime = state.predictedDisplayTime;
  end.layerCount = 2;
  end.layers = layers;
  ASSERT_EQ(b.xr.endFrame(b.session, &end), XR_SUCCESS);

  // In order: the end refused for lacking a begin, the empty frame, and the frame with two layers.
  ASSERT_EQ(r.frame_ends.size(), 3u);
  EXPECT_EQ(r.frame_ends[0].result, XR_ERROR_CALL_ORDER_INVALID);
  EXPECT_TRUE(r.frame_ends[1].layers.empty());
  const NullXrFrameEnd& f = r.frame_ends[2];
  EXPECT_EQ(f.display_time, 1'011'111'111);
  ASSERT_EQ(f.layers.size(), 2u);
  EXPECT_EQ(f.layers[0].type, XR_TYPE_COMPOSITION_LAYER_PROJECTION);
  EXPECT_EQ(f.layers[0].space, "local");
  ASSERT_EQ(f.layers[0].views.size(), 2u);
  // The record names swapchain and image by index rather than by handle: the first swapchain and
  // its image 0, the one released above.
  EXPECT_EQ(f.layers[0].views[1].sub_image.swapchain, 0);
  EXPECT_EQ(f.layers[0].views[1].sub_image.image, 0);
  EXPECT_EQ(f.layers[0].views[1].sub_image.rect.offset.x, 4);
  EXPECT_FLOAT_EQ(f.layers[0].views[1].pose.position.x, 0.032f);
  EXPECT_EQ(f.layers[1].type, XR_TYPE_COMPOSITION_LAYER_QUAD);
  EXPECT_EQ(f.layers[1].space, "view");
  EXPECT_FLOAT_EQ(f.layers[1].pose.position.z, -2.0f);
  EXPECT_FLOAT_EQ(f.layers[1].size.height, 1.5f);
  EXPECT_EQ(f.layers[1].sub_image.rect.extent.width, 8);

  // A layer over a swapchain that never released an image is refused.
  const XrSwapchain fresh =
      CreateSwapchain(VK_FORMAT_R8G8B8A8_SRGB, 8, 4, XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT);
  ASSERT_EQ(b.xr.waitFrame(b.session, &wait, &state), XR_SUCCESS);
  ASSERT_EQ(b.xr.beginFrame(b.session, &begin), XR_SUCCESS);
  // layers[1] already points at quad, so this alone retargets the layer; passing its address with
  // a count of 1 submits the quad without the projection.
  quad.subImage.swapchain = fresh;
  end.displayTime = state.predictedDisplayTime;
  end.layerCount = 1;
  end.layers = &layers[1];
  EXPECT_EQ(b.xr.endFrame(b.session, &end), XR_ERROR_LAYER_INVALID);
  // The refused end leaves the frame begun, so it can be ended again, this time without layers and
  // with no new wait or begin.
  end.layerCount = 0;
  EXPECT_EQ(b.xr.endFrame(b.session, &end), XR_SUCCESS);

  // No STOPPING state was pushed; this runtime ends a running session without one.
  ASSERT_EQ(b.xr.endSession(b.session), XR_SUCCESS);
  EXPECT_FALSE(r.session_running);
  EXPECT_EQ(b.xr.endSession(b.session), XR_ERROR_SESSION_NOT_RUNNING);
  b.xr.destroySwapchain(swapchain);
  b.xr.destroySwapchain(fresh);
}

}  // namespace
}  // namespace sorvane::vr::test
