// The Direct3D 12 command processor's per-draw fixed-function state and
// system constants over the recording fake device, each computed from the
// guest registers that feed it.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graphics/d3d12/command_processor.h"
#include "qel_test/d3d12_backend_fixture.h"
#include "qel_test/fake_d3d12_device.h"
#include "qel_test/scoped_setting.h"

namespace qel::test {
namespace {

using graphics::d3d12::D3D12CommandProcessor;
using P = D3D12CommandProcessor;
using Constants = graphics::DxbcShaderTranslator::SystemConstants;

// Back-face enable (bit 7) and stencil enable (bit 0) of a normalized
// RB_DEPTHCONTROL.
constexpr std::uint32_t kBackFaceStencil = (1u << 7) | 1u;

// Builds a command processor over a fake device that records its calls, feeds it guest registers
// and checks the state and constants it derives. Make() has to come first, as processor_ points
// into the backend it creates; work on the processor then goes through Gpu(). Fixed-function tests
// update the state inside a submission and look at the recorded calls once it has ended. Constant
// tests call UpdateConstants() and read constants(), often raising the up-to-date flags beforehand
// so that a cleared flag reveals a change.
class D3D12SystemConstantsTest : public ::testing::Test {
 protected:
  // The plain pointer is dropped first because it points into the backend destroyed next.
  void TearDown() override {
    processor_ = nullptr;
    backend_.reset();
  }
  // The interlock path needs a device with rasterizer-ordered views.
  bool Make(bool interlock) {
    // Tests call this repeatedly, so the former backend goes before its successor is built;
    // processor_ dangles until it is set again below.
    backend_.reset();
    // This override ends when the function returns, so the path has to be picked up while the
    // backend is being constructed.
    ScopedSetting path("render_target_path_d3d12", interlock ? "rov" : "rtv");
    FakeD3D12DeviceCaps caps;
    caps.rasterizer_ordered_views = interlock;
    FakeD3D12Provider fake = CreateFakeD3D12Provider(caps);
    backend_ = std::make_unique<D3D12BackendFixture>(std::move(fake.provider));
    processor_ = &backend_->processor();
    return backend_->ok();
  }
  void Gpu(const std::function<void()>& work) { backend_->OnGpuThread(work); }
  // Goes through the processor's own register write, unlike the test further down that stores into
  // the register file directly.
  void Write(std::uint32_t index, std::uint32_t value) { processor_->WriteRegister(index, value); }
  // Guest float registers hold the raw bits, so the value is reinterpreted, not converted: 0.5f is
  // stored as 0x3F000000.
  void WriteFloat(std::uint32_t index, float value) { Write(index, std::bit_cast<std::uint32_t>(value)); }
  // Searches everything recorded on the list so far, in order. Calls of earlier submissions stay
  // in it, so tests either count the total or compare with a count taken before. The results point
  // into the list's own records: use them before recording more.
  std::vector<const FakeD3D12Call*> ListCalls(const std::string& name) const {
    std::vector<const FakeD3D12Call*> found;
    auto* list = static_cast<FakeD3D12CommandList*>(processor_->command_list());
    for (const FakeD3D12Call& call : list->calls()) {
      if (call.name == name) found.push_back(&call);
    }
    return found;
  }
  // Scale 1, offset 0 and a depth range of 0 to 1, so a test sees only the deviation it puts in
  // itself.
  static graphics::draw_util::ViewportInfo Viewport(std::uint32_t width = 1280,
                                                    std::uint32_t height = 720) {
    graphics::draw_util::ViewportInfo info = {};
    info.width = width;
    info.height = height;
    info.z_max = 1.0f;
    info.ndc_scale[0] = info.ndc_scale[1] = info.ndc_scale[2] = 1.0f;
    return info;
  }
  // One draw's system constants, from a state where the buffer was built.
  void UpdateConstants(bool polygonal = true, std::uint32_t depth_control = 0,
                       const graphics::draw_util::ViewportInfo& viewport = Viewport(),
                       std::uint32_t color_mask = 0xF) {
    // The literal arguments stay the same for all tests, so a constant that changes between two
    // calls does so through a register, a setting or one of the four parameters.
    processor_->UpdateSystemConstantValues(false, polygonal,
                                           graphics::Shader::HostVertexShaderType::kVertex, 0,
                                           graphics::xenos::Endian::kNone, viewport, 0, 0, 0,
                                           depth_control, color_mask);
  }
  bool SystemConstantsUpToDate() const {
    // The update clears this bit when it changes the constants and leaves it alone otherwise. A
    // test must therefore set the bit before the call whose effect it wants to see.
    return processor_->constant_buffers_up_to_date() & P::kSystemConstantsUpToDate;
  }
  // A reference to the live block: after another update it shows the new values, so nothing needs
  // to be fetched again.
  const Constants& constants() const { return processor_->system_constants(); }

  std::unique_ptr<D3D12BackendFixture> backend_;
  // Borrowed from backend_ and valid only as long as that is; null before the first Make().
  D3D12BackendCommandProcessor* processor_ = nullptr;
};

// Runs the same draw state on both render target paths and counts the calls recorded on the list.
TEST_F(D3D12SystemConstantsTest, InterlockPathRecordsNoBlendFactorOrStencilReference) {
  struct Case {
    bool interlock;
    std::size_t blend_factors, stencil_references;
  };
  // One call of each kind with host render targets, none with the interlock path.
  const Case cases[] = {{false, 1, 1}, {true, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interlock ? "interlock" : "host render targets");
    ASSERT_TRUE(Make(c.interlock));
    Gpu([&] {
      WriteFloat(graphics::RB_BLEND_RED, 0.5f);
      // No cull bit has been written, so the front-face register supplies the reference although
      // back-face stencil is enabled in the update below.
      Write(graphics::RB_STENCILREFMASK, 0x42);
      ASSERT_TRUE(processor_->BeginSubmission(true));
      processor_->UpdateFixedFunctionState(Viewport(), {0, 0, 1280, 720}, true, kBackFaceStencil);
      ASSERT_TRUE(processor_->EndSubmission(false));
      // The viewport and scissor are recorded on both paths. This shows that the update did run,
      // so that zero blend and stencil calls mean something.
      EXPECT_EQ(ListCalls("RSSetViewports").size(), 1u);
      EXPECT_EQ(ListCalls("RSSetScissorRects").size(), 1u);
      const auto blend = ListCalls("OMSetBlendFactor");
      ASSERT_EQ(blend.size(), c.blend_factors);
      const auto stencil = ListCalls("OMSetStencilRef");
      // Asserted, so that the element read below is known to exist.
      ASSERT_EQ(stencil.size(), c.stencil_references);
      if (!stencil.empty()) {
        EXPECT_EQ(stencil[0]->args[0], 0x42u);
      }
    });
  }
}

// A viewport of no width or height (the guest's lies wholly off the
// target) is recorded as one pixel outside it, which vkd3d takes, rather
// than an empty one, which it ignores.
TEST_F(D3D12SystemConstantsTest, AnEmptyViewportBecomesOnePixelOutsideTheTarget) {
  ASSERT_TRUE(Make(false));
  Gpu([&] {
    // One dimension is zero at a time, since either alone makes the viewport empty.
    for (const auto& [width, height] : {std::pair{0u, 720u}, std::pair{1280u, 0u}}) {
      // Both sizes end in the same one-pixel viewport. A submission of its own makes each record
      // it afresh, which gives the two calls expected below.
      ASSERT_TRUE(processor_->BeginSubmission(true));
      processor_->UpdateFixedFunctionState(Viewport(width, height), {0, 0, 1280, 720}, true, 0);
      ASSERT_TRUE(processor_->EndSubmission(false));
    }
    const auto viewports = ListCalls("RSSetViewports");
    ASSERT_EQ(viewports.size(), 2u);
    for (const FakeD3D12Call* call : viewports) {
      const D3D12_VIEWPORT viewport = call->DataAt<D3D12_VIEWPORT>(0);
      // From -1 with a size of 1 the viewport spans -1 to 0 on both axes, so it ends where the
      // target's first pixel begins.
      EXPECT_EQ(viewport.TopLeftX, -1.0f);
      EXPECT_EQ(viewport.TopLeftY, -1.0f);
      EXPECT_EQ(viewport.Width, 1.0f);
      EXPECT_EQ(viewport.Height, 1.0f);
      // The depth range is still the one passed in; only the rectangle is replaced.
      EXPECT_EQ(viewport.MaxDepth, 1.0f);
    }
  });
}

// Direct3D 12's OMSetStencilRef sets one reference for both faces, so the back-face value can be
// used only when no front face is drawn. That takes polygons, the back-face enable and a cull
// value of exactly 1. With 2 or 3 the back faces are culled, and with 0 both kinds are drawn, so
// the front-face value stands.
TEST_F(D3D12SystemConstantsTest, BackFaceReferenceServesOnlyDrawsCullingFrontFacesAlone) {
  struct Case {
    const char* name;
    bool polygonal;
    std::uint32_t depth_control;
    std::uint32_t cull;
    std::uint32_t reference;
  };
  const Case cases[] = {
      {"front culled", true, kBackFaceStencil, 1, 0xBB},
      {"back culled", true, kBackFaceStencil, 2, 0xAA},
      {"both culled", true, kBackFaceStencil, 3, 0xAA},
      {"none culled", true, kBackFaceStencil, 0, 0xAA},
      {"no back-face enable", true, 1, 1, 0xAA},
      {"lines", false, kBackFaceStencil, 1, 0xAA},
  };
  ASSERT_TRUE(Make(false));
  Gpu([&] {
    // The two registers differ in the low byte alone, which holds the reference: 0xAA for front
    // faces, 0xBB for back faces.
    Write(graphics::RB_STENCILREFMASK, 0xFF00AA);
    Write(graphics::RB_STENCILREFMASK_BF, 0xFF00BB);
    ASSERT_TRUE(processor_->BeginSubmission(true));
    std::vector<std::uint64_t> expected;
    // Larger than any 8-bit reference, so the first case always counts as a change. The six cases
    // run 0xBB, then 0xAA five times, which leaves two expected calls: 0xBB and 0xAA.
    std::uint32_t last = 0x1FF;
    for (const Case& c : cases) {
      Write(graphics::PA_SU_SC_MODE_CNTL, c.cull);
      processor_->UpdateFixedFunctionState(Viewport(), {0, 0, 64, 64}, c.polygonal,
                                           c.depth_control);
      // Only changes are recorded.
      if (c.reference != last) expected.push_back(c.reference);
      last = c.reference;
    }
    ASSERT_TRUE(processor_->EndSubmission(false));
    std::vector<std::uint64_t> recorded;
    for (const FakeD3D12Call* call : ListCalls("OMSetStencilRef")) recorded.push_back(call->args[0]);
    EXPECT_EQ(recorded, expected);
    // Drawn one at a time, each case's own reference.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Earlier calls stay on the list, so the count before the submission is what the new one is
      // measured against.
      const std::size_t before = ListCalls("OMSetStencilRef").size();
      // A new submission records the reference even when it equals the last one set, so a single
      // call is expected for every case, including those that repeat 0xAA.
      ASSERT_TRUE(processor_->BeginSubmission(true));
      Write(graphics::PA_SU_SC_MODE_CNTL, c.cull);
      processor_->UpdateFixedFunctionState(Viewport(), {0, 0, 64, 64}, c.polygonal,
                                           c.depth_control);
      ASSERT_TRUE(processor_->EndSubmission(false));
      const auto stencil = ListCalls("OMSetStencilRef");
      ASSERT_EQ(stencil.size(), before + 1);
      EXPECT_EQ(stencil.back()->args[0], c.reference);
    }
  });
}

// Planes are taken in ascending order and moved down to the lowest free slots, so the enabled ones
// end up side by side whatever their numbers.
TEST_F(D3D12SystemConstantsTest, EnabledClipPlanesArePackedIntoTheFirstSlots) {
  ASSERT_TRUE(Make(false));
  Gpu([&] {
    for (std::uint32_t k = 0; k < 6; ++k) {
      for (std::uint32_t c = 0; c < 4; ++c) {
        // Each component gets a value of its own that is never zero: plane 1 holds 11 to 14 and
        // plane 4 holds 41 to 44. A wrong plane or component would show at once.
        WriteFloat(graphics::PA_CL_UCP_0_X + 4 * k + c, float(10 * k + c + 1));
      }
    }
    // Planes 1 and 4, with clip disable: nothing is written.
    Write(graphics::PA_CL_CLIP_CNTL, (1u << 1) | (1u << 4) | (1u << 16));
    // Bit 16 outweighs the enable bits of planes 1 and 4, so all six slots stay zero.
    UpdateConstants();
    for (std::uint32_t slot = 0; slot < 6; ++slot) {
      for (std::uint32_t c = 0; c < 4; ++c) EXPECT_EQ(constants().user_clip_planes[slot][c], 0.0f);
    }
    Write(graphics::PA_CL_CLIP_CNTL, (1u << 1) | (1u << 4));
    // Raised here so that the check after the update tells whether the newly enabled planes marked
    // the constants as changed.
    processor_->SetConstantBuffersUpToDate(P::kAllConstantBuffersUpToDate);
    UpdateConstants();
    EXPECT_FALSE(SystemConstantsUpToDate());
    const std::uint32_t planes[2] = {1, 4};
    for (std::uint32_t slot = 0; slot < 6; ++slot) {
      SCOPED_TRACE(slot);
      for (std::uint32_t c = 0; c < 4; ++c) {
        // Slot 1 takes plane 4, so its component 2 is 10 * 4 + 2 + 1 = 43. Slots 2 to 5 stay zero.
        EXPECT_EQ(constants().user_clip_planes[slot][c],
                  slot < 2 ? float(10 * planes[slot] + c + 1) : 0.0f);
      }
    }
  });
}

// The bias is a signed six-bit number: 0x3F is -1 and gives 0.5, 0x20 is -32, 0x1F is +31. For
// 16_16 and 16_16_16_16 the full range setting takes off another 5, hence 1/32 at bias 0 and
// exactly 1 at +5. The float format and the clamped range get no such change.
TEST_F(D3D12SystemConstantsTest, ColorExponentBiasIsAPowerOfTwo) {
  struct Case {
    const char* name;
    std::uint32_t bias_bits;  // RB_COLOR_INFO bits 20-25
    graphics::xenos::ColorRenderTargetFormat format;
    const char* full_range;
    float expected;
  };
  using F = graphics::xenos::ColorRenderTargetFormat;
  const Case cases[] = {
      {"0", 0, F::k_8_8_8_8, "true", 1.0f},
      {"+3", 3, F::k_8_8_8_8, "true", 8.0f},
      {"-1", 0x3F, F::k_8_8_8_8, "true", 0.5f},
      {"-32", 0x20, F::k_8_8_8_8, "true", std::ldexp(1.0f, -32)},
      {"+31", 0x1F, F::k_2_10_10_10, "true", std::ldexp(1.0f, 31)},
      {"16_16 full range", 0, F::k_16_16, "true", 1.0f / 32.0f},
      {"16_16_16_16 full range +5", 5, F::k_16_16_16_16, "true", 1.0f},
      {"16_16 clamped range", 0, F::k_16_16, "false", 1.0f},
      {"16_16 float", 0, F::k_16_16_FLOAT, "true", 1.0f},
  };
  ASSERT_TRUE(Make(false));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Changed while the backend is already running, so the setting has to be read when the
    // constants are computed, not just at start-up.
    ScopedSetting full_range("snorm16_render_target_full_range", c.full_range);
    Gpu([&] {
      // Target 2 is used and target 0 left alone, so the two checks below also show that each
      // target follows its own register.
      Write(graphics::RB_COLOR2_INFO, (c.bias_bits << 20) | (std::uint32_t(c.format) << 16));
      UpdateConstants();
      // Powers of two are exact in a float, so plain equality holds here.
      EXPECT_EQ(constants().color_exp_bias[2], c.expected);
      EXPECT_EQ(constants().color_exp_bias[0], 1.0f);
    });
  }
}

TEST_F(D3D12SystemConstantsTest, PointMembersFollowTheRegistersOfPointListsOnly) {
  ASSERT_TRUE(Make(false));
  Gpu([&] {
    // Diameters in 1/8 pixels: min 4, max 64; constant 12 wide, 6 high.
    Write(graphics::PA_SU_POINT_MINMAX, (512u << 16) | 32u);
    // The upper half is the horizontal size, 96 / 8 = 12, and the lower half the vertical one, 48
    // / 8 = 6.
    Write(graphics::PA_SU_POINT_SIZE, (96u << 16) | 48u);
    Write(graphics::VGT_DRAW_INITIATOR, std::uint32_t(graphics::xenos::PrimitiveType::kPointList));
    struct Case {
      std::uint32_t width, height;
      float radius_x, radius_y;
    };
    // A diameter of d pixels has a radius of d / 2, and the viewport's width spans 2 units of NDC,
    // so the factor is (1 / 2) * (2 / width) = 1 / width. A width or height of 0 is treated as 1,
    // which avoids a division by zero.
    const Case cases[] = {{640, 320, 1.0f / 640, 1.0f / 320}, {0, 0, 1.0f, 1.0f}, {1, 2, 1.0f, 0.5f}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.width);
      UpdateConstants(false, 0, Viewport(c.width, c.height));
      EXPECT_EQ(constants().point_vertex_diameter_min, 4.0f);
      EXPECT_EQ(constants().point_vertex_diameter_max, 64.0f);
      EXPECT_EQ(constants().point_constant_diameter[0], 12.0f);
      EXPECT_EQ(constants().point_constant_diameter[1], 6.0f);
      EXPECT_EQ(constants().point_screen_diameter_to_ndc_radius[0], c.radius_x);
      EXPECT_EQ(constants().point_screen_diameter_to_ndc_radius[1], c.radius_y);
    }
    // A triangle list leaves them as the last point list set them.
    Write(graphics::PA_SU_POINT_SIZE, 0);
    Write(graphics::VGT_DRAW_INITIATOR,
          std::uint32_t(graphics::xenos::PrimitiveType::kTriangleList));
    // Had the point members been computed again, the size would now be 0 and the factor 1 / 100.
    // The values checked are still 12 and the 0.5 from the last case, of height 2.
    UpdateConstants(true, 0, Viewport(100, 100));
    EXPECT_EQ(constants().point_constant_diameter[0], 12.0f);
    EXPECT_EQ(constants().point_screen_diameter_to_ndc_radius[1], 0.5f);
  });
}

// Writes one register per row through the processor, checks the member it feeds, then repeats the
// update to see that an unchanged draw asks for no new upload.
TEST_F(D3D12SystemConstantsTest, RegistersReachTheirMembersAndRepeatsStayUpToDate) {
  // Each row: a register, its value, and the member it must change.
  struct Case {
    const char* name;
    std::uint32_t reg;
    std::uint32_t value;
    std::function<bool(const Constants&)> check;
  };
  // Index registers keep 24 bits: 0xAB123456 becomes 0x123456. The maximum tessellation level
  // gains 1, so 14 becomes 15. The alpha function counts only with the enable in bit 3; without it
  // the flags hold 7. Alpha to mask keeps the top byte, 0xE4, and adds bit 8 to mark it enabled:
  // 0x1E4. With 4x both sample counts are 1 as logarithms, with 2x only the second.
  const Case cases[] = {
      {"index offset", graphics::VGT_INDX_OFFSET, 0xAB123456,
       [](const Constants& k) { return k.vertex_index_offset == 0x123456; }},
      {"index min", graphics::VGT_MIN_VTX_INDX, 0xFF000010,
       [](const Constants& k) { return k.vertex_index_min_max[0] == 0x10; }},
      {"index max", graphics::VGT_MAX_VTX_INDX, 0xFFFFFFFF,
       [](const Constants& k) { return k.vertex_index_min_max[1] == 0xFFFFFF; }},
      {"tessellation max", graphics::VGT_HOS_MAX_TESS_LEVEL, std::bit_cast<std::uint32_t>(14.0f),
       [](const Constants& k) { return k.tessellation_factor_range[1] == 15.0f; }},
      {"alpha reference", graphics::RB_ALPHA_REF, std::bit_cast<std::uint32_t>(0.25f),
       [](const Constants& k) { return k.alpha_test_reference == 0.25f; }},
      {"alpha test greater", graphics::RB_COLORCONTROL, (1u << 3) | 4u,
       [](const Constants& k) { return ((k.flags >> 7) & 7) == 4 && k.alpha_to_mask == 0; }},
      {"alpha to mask", graphics::RB_COLORCONTROL, (0xE4u << 24) | (1u << 4),
       [](const Constants& k) { return ((k.flags >> 7) & 7) == 7 && k.alpha_to_mask == 0x1E4; }},
      {"4x samples", graphics::RB_SURFACE_INFO, 2u << 16,
       [](const Constants& k) { return k.sample_count_log2[0] == 1 && k.sample_count_log2[1] == 1; }},
      {"2x samples", graphics::RB_SURFACE_INFO, 1u << 16,
       [](const Constants& k) { return k.sample_count_log2[0] == 0 && k.sample_count_log2[1] == 1; }},
      {"float depth", graphics::RB_DEPTH_INFO, 1u << 16,
       [](const Constants& k) { return (k.flags & (1u << 6)) != 0; }},
      {"vte", graphics::PA_CL_VTE_CNTL, 7u << 8,
       [](const Constants& k) { return ((k.flags >> 1) & 7) == 7; }},
  };
  ASSERT_TRUE(Make(false));
  Gpu([&] {
    // Brings the constants to a baseline first, so the first row is measured against computed
    // values.
    UpdateConstants();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Must precede the write and the update, or a flag already clear would hide whether this row
      // cleared it.
      processor_->SetConstantBuffersUpToDate(P::kAllConstantBuffersUpToDate);
      Write(c.reg, c.value);
      UpdateConstants();
      EXPECT_TRUE(c.check(constants()));
      EXPECT_FALSE(SystemConstantsUpToDate());
      // The same draw again changes nothing, so nothing is uploaded again.
      processor_->SetConstantBuffersUpToDate(P::kAllConstantBuffersUpToDate);
      UpdateConstants();
      EXPECT_TRUE(SystemConstantsUpToDate());
      // Back to zero before the next row, since some registers serve two rows and a leftover value
      // would mix with the next check.
      Write(c.reg, 0);
      UpdateConstants();
    }
    // Lines are told apart from polygons.
    Write(graphics::VGT_DRAW_INITIATOR, std::uint32_t(graphics::xenos::PrimitiveType::kLineStrip));
    UpdateConstants(false);
    // Bit 4 marks polygons and bit 5 lines. A line strip drawn as not polygonal must set bit 5 and
    // leave bit 4 clear.
    EXPECT_EQ(constants().flags & (3u << 4), 1u << 5);
  });
}

// The computation counter shows whether the work was done, the up-to-date flag whether its result
// differs. Both are checked, as equal inputs must leave the counter alone and a changed input must
// raise it by exactly one.
TEST_F(D3D12SystemConstantsTest, EqualInputsSkipTheComputationAndEveryInputIsSeen) {
  // Each row changes one input the members are computed from; registers go
  // straight into the register file.
  struct Case {
    const char* name;
    std::uint32_t reg;  // 0: none
    std::uint32_t value;
    bool polygonal;
    graphics::draw_util::ViewportInfo viewport;
    const char* setting;  // changed to "true", or null
    std::function<bool(const Constants&)> check;
  };
  // Differs from the default viewport in one offset only, so that row tests the viewport as an
  // input by itself.
  graphics::draw_util::ViewportInfo moved = Viewport();
  moved.ndc_offset[1] = 0.5f;
  const Case cases[] = {
      {"index offset", graphics::VGT_INDX_OFFSET, 0x123, true, Viewport(), nullptr,
       [](const Constants& k) { return k.vertex_index_offset == 0x123; }},
      {"alpha reference", graphics::RB_ALPHA_REF, std::bit_cast<std::uint32_t>(0.5f), true,
       Viewport(), nullptr, [](const Constants& k) { return k.alpha_test_reference == 0.5f; }},
      {"colour exponent", graphics::RB_COLOR2_INFO, 3u << 20, true, Viewport(), nullptr,
       [](const Constants& k) { return k.color_exp_bias[2] == 8.0f; }},
      {"primitive", graphics::VGT_DRAW_INITIATOR,
       std::uint32_t(graphics::xenos::PrimitiveType::kLineList), true, Viewport(), nullptr,
       [](const Constants& k) { return (k.flags & (1u << 5)) != 0; }},
      {"clip plane enabled", graphics::PA_CL_CLIP_CNTL, 1u, true, Viewport(), nullptr,
       [](const Constants& k) { return k.user_clip_planes[0][2] == 7.0f; }},
      {"polygonal", 0, 0, false, Viewport(), nullptr,
       [](const Constants& k) { return (k.flags & (1u << 4)) == 0; }},
      {"viewport offset", 0, 0, true, moved, nullptr,
       [](const Constants& k) { return k.ndc_offset[1] == 0.5f; }},
      {"snorm16 range", graphics::RB_COLOR_INFO, 4u << 16, true, Viewport(),
       "snorm16_render_target_full_range",
       [](const Constants& k) { return k.color_exp_bias[0] == 1.0f / 32.0f; }},
  };
  ASSERT_TRUE(Make(false));
  Gpu([&] {
    // Storing here bypasses WriteRegister, so a change can be noticed only by comparing register
    // values, not by a hook on the write.
    graphics::RegisterFile& regs = *backend_->system().register_file();
    // Plane 0 is still disabled, so this 7 stays out of the constants until the "clip plane
    // enabled" row turns the plane on and expects it in slot 0.
    regs[graphics::PA_CL_UCP_0_Z] = std::bit_cast<std::uint32_t>(7.0f);
    UpdateConstants();
    processor_->SetConstantBuffersUpToDate(P::kAllConstantBuffersUpToDate);
    const std::uint64_t first = processor_->system_constant_computation_count();
    UpdateConstants();
    EXPECT_EQ(processor_->system_constant_computation_count(), first);
    EXPECT_TRUE(SystemConstantsUpToDate());
    // A clip plane that no enabled plane reads is no input.
    regs[graphics::PA_CL_UCP_1_X] = std::bit_cast<std::uint32_t>(3.0f);
    UpdateConstants();
    EXPECT_EQ(processor_->system_constant_computation_count(), first);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Held in an optional so that the override can be ended in mid-iteration, before the update
      // that returns to the baseline.
      std::optional<ScopedSetting> setting;
      // The row with a setting also changes a colour format, because the range setting shows in
      // the exponent only for a 16-bit format.
      if (c.setting) setting.emplace(c.setting, "true");
      const std::uint32_t old_value = c.reg ? regs[c.reg] : 0;
      if (c.reg) regs[c.reg] = c.value;
      const std::uint64_t before = processor_->system_constant_computation_count();
      processor_->SetConstantBuffersUpToDate(P::kAllConstantBuffersUpToDate);
      UpdateConstants(c.polygonal, 0, c.viewport);
      // One computation for the changed row: neither skipped nor done twice.
      EXPECT_EQ(processor_->system_constant_computation_count(), before + 1);
      EXPECT_TRUE(c.check(constants()));
      EXPECT_FALSE(SystemConstantsUpToDate());
      // The same inputs again: not computed, nothing to upload.
      processor_->SetConstantBuffersUpToDate(P::kAllConstantBuffersUpToDate);
      UpdateConstants(c.polygonal, 0, c.viewport);
      EXPECT_EQ(processor_->system_constant_computation_count(), before + 1);
      EXPECT_TRUE(SystemConstantsUpToDate());
      if (c.reg) regs[c.reg] = old_value;
      setting.reset();
      UpdateConstants();
      // Going back to the baseline costs a second computation, as only the latest inputs are
      // remembered, not older sets. It also leaves the next row a known state to differ from.
      EXPECT_EQ(processor_->system_constant_computation_count(), before + 2);
    }
  });
}

// Bits 10 to 13 of the flags stand for targets 0 to 3. Targets 1 and 3 have the gamma format, so
// bits 11 and 13 are expected, and none at all when the setting stores gamma targets as 16-bit
// unorm.
TEST_F(D3D12SystemConstantsTest, GammaTargetsAreFlaggedOnlyWhenStoredAsGammaOnTheHost) {
  struct Case {
    const char* as_unorm16;
    std::uint32_t expected_flags;
  };
  const Case cases[] = {{"false", (1u << 11) | (1u << 13)}, {"true", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.as_unorm16);
    // Declared before Make() and alive through the update, so the value holds both while the
    // backend is built and while the constants are computed.
    ScopedSetting as_unorm16("gamma_render_target_as_unorm16", c.as_unorm16);
    ASSERT_TRUE(Make(false));
    Gpu([&] {
      using F = graphics::xenos::ColorRenderTargetFormat;
      Write(graphics::RB_COLOR_INFO, std::uint32_t(F::k_8_8_8_8) << 16);
      Write(graphics::RB_COLOR1_INFO, std::uint32_t(F::k_8_8_8_8_GAMMA) << 16);
      // A plain 8-bit and a 16-bit format sit beside the gamma targets to show that their bits
      // stay clear.
      Write(graphics::RB_COLOR2_INFO, std::uint32_t(F::k_16_16) << 16);
      Write(graphics::RB_COLOR3_INFO, std::uint32_t(F::k_8_8_8_8_GAMMA) << 16);
      UpdateConstants();
      // The mask keeps the four target bits and drops the other flags, which this test does not
      // control.
      EXPECT_EQ(constants().flags & (0xFu << 10), c.expected_flags);
    });
  }
}

}  // namespace
}  // namespace qel::test
