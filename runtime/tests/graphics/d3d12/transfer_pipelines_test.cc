// The Direct3D 12 ownership transfer pipelines on the recording fake
// device: their descriptions, the stencil-bit sets, and failures cached as
// null with one log line.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/render_target_cache.h"
#include "qel_test/d3d12_backend_fixture.h"
#include "qel_test/fake_d3d12_device.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"

namespace qel::test {
namespace {

using graphics::d3d12::D3D12RenderTargetCache;
using graphics::d3d12::TransferShaderKey;

// Builds a key from raw field values. The sample fields are exponents of two: 0, 1 and 2 stand for
// 1, 2 and 4 samples, so MakeKey(1, 0, 0, 2, 4) is a 1-sample source going to a 4-sample
// destination. The mode decides how a format number is read: destination format 0 is k_8_8_8_8 in
// a colour output mode but kD24S8 in a depth one. The host depth arguments are given just for
// modes 6 and 7.
TransferShaderKey MakeKey(std::uint32_t mode, std::uint32_t source_samples,
                          std::uint32_t source_format, std::uint32_t dest_samples,
                          std::uint32_t dest_format, std::uint32_t host_samples = 0,
                          bool host_copy = false) {
  TransferShaderKey key;
  key.mode = mode;
  key.source_msaa_samples = source_samples;
  key.source_format = source_format;
  key.dest_msaa_samples = dest_samples;
  key.dest_format = dest_format;
  key.host_depth_msaa_samples = host_samples;
  key.host_depth_is_dest_copy = host_copy;
  return key;
}

// Each Make call gives the test a fresh backend on its own fake device. Tests ask the cache for
// pipelines through Get, then use FakeOf to read back the description that the device was handed.
// The call counter of device_ shows whether a request reached the device or was answered from the
// cache.
class D3D12TransferPipelineTest : public ::testing::Test {
 protected:
  void TearDown() override { backend_.reset(); }

  bool Make(const FakeD3D12DeviceCaps& caps = {}) {
    // A test may call Make once per table row, so the old backend is destroyed before the next
    // device and provider are created.
    backend_.reset();
    FakeD3D12Provider fake = CreateFakeD3D12Provider(caps, 0x10DE, FakeD3D12Tools::kNone);
    // A borrowed pointer for counting calls and arming failures. It changes with each Make, so
    // pipelines or counts from an earlier row must not be used with it.
    device_ = fake.device;
    backend_ = std::make_unique<D3D12BackendFixture>(std::move(fake.provider));
    // Tests wrap this result in ASSERT_TRUE, because cache() dereferences the backend without a
    // check.
    return backend_->ok();
  }
  D3D12RenderTargetCache& cache() const { return *backend_->processor().render_target_cache(); }
  // Runs the lookup through OnGpuThread and carries the result out in a local captured by
  // reference, so the call has to finish before the return. A null result means creation failed.
  // Otherwise it points to an array owned by the cache: eight entries for modes 4 and 5, while the
  // tests of other modes read just entry 0.
  ID3D12PipelineState* const* Get(TransferShaderKey key) {
    ID3D12PipelineState* const* result = nullptr;
    backend_->OnGpuThread([&] { result = cache().GetOrCreateTransferPipelines(key); });
    return result;
  }
  // Finds the fake behind an interface pointer by searching the device's own list, which avoids
  // casting the interface down. A pipeline that this device did not make gives null.
  FakeD3D12PipelineState* FakeOf(ID3D12PipelineState* pipeline) const {
    for (FakeD3D12PipelineState* made : device_->pipelines()) {
      if (static_cast<ID3D12PipelineState*>(made) == pipeline) return made;
    }
    return nullptr;
  }

  std::unique_ptr<D3D12BackendFixture> backend_;
  FakeD3D12Device* device_ = nullptr;
};

// Every row needs a key of its own. A failed key is remembered, so a repeated one would never
// reach the device and the armed failure would stay unused.
TEST_F(D3D12TransferPipelineTest, FailureIsNullAtOnceLaterWithOneLogLine) {
  ASSERT_TRUE(Make());
  struct Row {
    TransferShaderKey key;
    const char* line;
  };
  // The rows also cover the wording of the log line. Sample fields 0, 1 and 2 must print as 1, 2
  // and 4, and host depth appears just for modes 6 and 7. In the last row the copy prints as
  // 1-sample from its own field of 0, although the destination has 4 samples.
  const Row rows[] = {
      {MakeKey(1, 0, 0, 2, 4),
       "D3D12RenderTargetCache: Failed to create a render target ownership transfer pipeline "
       "for 1-sample k_8_8_8_8 -> 4-sample k_16_16 for mode 1"},
      {MakeKey(3, 1, 1, 0, 14),
       "D3D12RenderTargetCache: Failed to create a render target ownership transfer pipeline "
       "for 2-sample kD24FS8 -> 1-sample k_32_FLOAT for mode 3"},
      {MakeKey(0, 2, 5, 0, 0),
       "D3D12RenderTargetCache: Failed to create a render target ownership transfer pipeline "
       "for 4-sample k_16_16_16_16 -> 1-sample kD24S8 for mode 0"},
      {MakeKey(6, 0, 2, 1, 1, 2),
       "D3D12RenderTargetCache: Failed to create a render target ownership transfer pipeline "
       "for 1-sample k_2_10_10_10 + 4-sample host depth -> 2-sample kD24FS8 for mode 6"},
      {MakeKey(7, 2, 0, 2, 1, 0, true),
       "D3D12RenderTargetCache: Failed to create a render target ownership transfer pipeline "
       "for 4-sample kD24S8 + 1-sample host depth copy -> 4-sample kD24FS8 for mode 7"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    // A new capture for each row keeps the expected counts at one instead of growing with the rows
    // before.
    LogCapture log;
    const std::uint32_t before = device_->uses("CreateGraphicsPipelineState");
    // Calls are numbered from the start of the device's life, so before + 1 is the very next one.
    // Reading the counter first keeps the test independent of pipelines made while the backend
    // started.
    device_->FailCall("CreateGraphicsPipelineState", before + 1, E_OUTOFMEMORY);
    EXPECT_EQ(Get(row.key), nullptr);
    EXPECT_EQ(log.Count(spdlog::level::err, row.line, "gpu"), 1);
    // The wider search text also catches a second message with other wording or at another level,
    // which the exact match above would miss.
    EXPECT_EQ(log.Count("ownership transfer pipeline"), 1);
    EXPECT_EQ(device_->uses("CreateGraphicsPipelineState"), before + 1);
    // Not retried and not logged again.
    EXPECT_EQ(Get(row.key), nullptr);
    EXPECT_EQ(device_->uses("CreateGraphicsPipelineState"), before + 1);
    EXPECT_EQ(log.Count("ownership transfer pipeline"), 1);
  }
}

// A stencil value is transferred one bit at a time, so one key yields eight pipelines that share a
// shader and differ in the stencil write mask.
TEST_F(D3D12TransferPipelineTest, StencilBitKeysMakeEightPipelinesDifferingInWriteMask) {
  ASSERT_TRUE(Make());
  // The two keys cover a colour source (mode 4) and a depth source (mode 5), both depth formats as
  // destination, and 4-sample as well as 1-sample output.
  for (TransferShaderKey key : {MakeKey(4, 0, 0, 2, 0), MakeKey(5, 1, 1, 0, 1)}) {
    SCOPED_TRACE(key.mode);
    const std::uint32_t before = device_->uses("CreateGraphicsPipelineState");
    ID3D12PipelineState* const* pipelines = Get(key);
    ASSERT_NE(pipelines, nullptr);
    EXPECT_EQ(device_->uses("CreateGraphicsPipelineState"), before + 8);
    const FakeD3D12PipelineState* first = FakeOf(pipelines[0]);
    ASSERT_NE(first, nullptr);
    for (std::uint32_t bit = 0; bit < 8; ++bit) {
      SCOPED_TRACE(bit);
      const FakeD3D12PipelineState* made = FakeOf(pipelines[bit]);
      ASSERT_NE(made, nullptr);
      // A copy, because fields are overwritten further down before the whole structure is
      // compared.
      D3D12_GRAPHICS_PIPELINE_STATE_DESC desc = made->graphics();
      // Bit 0 gives 0x01, bit 3 gives 0x08 and bit 7 gives 0x80, so the eight masks cover the byte
      // without overlap. With depth testing off and the stencil comparison always passing, pixels
      // that are drawn reach the pass operation, which replaces just the bit let through by the
      // mask.
      EXPECT_EQ(desc.DepthStencilState.StencilWriteMask, 1u << bit);
      EXPECT_TRUE(desc.DepthStencilState.StencilEnable);
      EXPECT_FALSE(desc.DepthStencilState.DepthEnable);
      EXPECT_EQ(desc.DepthStencilState.StencilReadMask, 0u);
      EXPECT_EQ(desc.DepthStencilState.FrontFace.StencilPassOp, D3D12_STENCIL_OP_REPLACE);
      EXPECT_EQ(desc.DepthStencilState.BackFace.StencilDepthFailOp, D3D12_STENCIL_OP_KEEP);
      EXPECT_EQ(desc.DepthStencilState.FrontFace.StencilFunc, D3D12_COMPARISON_FUNC_ALWAYS);
      EXPECT_EQ(desc.NumRenderTargets, 0u);
      EXPECT_EQ(desc.DSVFormat,
                key.dest_format ? DXGI_FORMAT_D32_FLOAT_S8X24_UINT : DXGI_FORMAT_D24_UNORM_S8_UINT);
      EXPECT_EQ(desc.pRootSignature, cache().transfer_root_signature(key.mode == 4 ? 3 : 4));
      // Everything else as pipeline 0's.
      D3D12_GRAPHICS_PIPELINE_STATE_DESC first_desc = first->graphics();
      // Must stop the test on a mismatch, since the comparison below reads this many bytes from
      // both shaders.
      ASSERT_EQ(desc.PS.BytecodeLength, first_desc.PS.BytecodeLength);
      EXPECT_EQ(std::memcmp(desc.PS.pShaderBytecode, first_desc.PS.pShaderBytecode,
                            desc.PS.BytecodeLength),
                0);
      // The shader and input layout members hold pointers, which may differ between descriptions
      // with equal contents. They are made equal here together with the write mask, the one
      // intended difference, so that the byte comparison covers the remaining fields.
      desc.PS = first_desc.PS;
      desc.VS = first_desc.VS;
      desc.InputLayout = first_desc.InputLayout;
      desc.DepthStencilState.StencilWriteMask = first_desc.DepthStencilState.StencilWriteMask;
      EXPECT_EQ(std::memcmp(&desc, &first_desc, sizeof(desc)), 0);
    }
    // The same array on the next request.
    EXPECT_EQ(Get(key), pipelines);
    EXPECT_EQ(device_->uses("CreateGraphicsPipelineState"), before + 8);
  }
}

TEST_F(D3D12TransferPipelineTest, StencilBitFailureReleasesTheEarlierPipelines) {
  ASSERT_TRUE(Make());
  struct Row {
    std::uint32_t failing_bit;
    std::uint32_t source_format;
    std::uint32_t dest_format;
    // Just the tail of the message; Count finds it inside the full line.
    const char* line;
  };
  // The first, a middle and the last bit fail in turn. The source formats differ, so no row meets
  // a key that an earlier row left cached as failed.
  const Row rows[] = {
      {0, 0, 0, "for 1-sample k_8_8_8_8 -> 1-sample kD24S8 for mode 4"},
      {3, 2, 1, "for 1-sample k_2_10_10_10 -> 1-sample kD24FS8 for mode 4"},
      {7, 14, 1, "for 1-sample k_32_FLOAT -> 1-sample kD24FS8 for mode 4"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    const std::uint32_t failing_bit = row.failing_bit;
    LogCapture log;
    const TransferShaderKey key = MakeKey(4, 0, row.source_format, 0, row.dest_format);
    const std::uint32_t before = device_->uses("CreateGraphicsPipelineState");
    const std::size_t made_before = device_->pipelines().size();
    device_->FailCall("CreateGraphicsPipelineState", before + failing_bit + 1, E_OUTOFMEMORY);
    EXPECT_EQ(Get(key), nullptr);
    EXPECT_EQ(device_->uses("CreateGraphicsPipelineState"), before + failing_bit + 1);
    // With failing bit 3, three pipelines are made for bits 0 to 2, the fourth call fails and bits
    // 4 to 7 are not tried. With failing bit 0 nothing is made and the loop below has no work. The
    // device's list keeps released pipelines, so their reference counts can still be read.
    ASSERT_EQ(device_->pipelines().size(), made_before + failing_bit);
    for (std::size_t i = made_before; i < device_->pipelines().size(); ++i) {
      // Only the device's own reference is left.
      EXPECT_EQ(device_->pipelines()[i]->references(), 1u);
    }
    EXPECT_EQ(log.Count(spdlog::level::err, row.line, "gpu"), 1);
    EXPECT_EQ(Get(key), nullptr);
    EXPECT_EQ(device_->uses("CreateGraphicsPipelineState"), before + failing_bit + 1);
  }
}

// The destination's sample field and the counts supported by the device together decide the
// pipeline's sample count and mask.
TEST_F(D3D12TransferPipelineTest, SampleCountsAndMasks) {
  struct Row {
    const char* name;
    std::vector<std::uint32_t> device_samples;
    std::uint32_t dest_samples;
    std::uint32_t count;
    std::uint32_t mask;
  };
  // A 2-sample destination uses real 2x where the device has it. Otherwise it is drawn to a 4x
  // target with mask 0x9, binary 1001, which writes samples 0 and 3 and leaves 1 and 2 alone.
  const Row rows[] = {
      {"1x", {1, 4}, 0, 1, UINT_MAX},
      {"2x emulated", {1, 4}, 1, 4, 0x9},
      {"2x native", {1, 2, 4}, 1, 2, UINT_MAX},
      {"4x", {1, 4}, 2, 4, UINT_MAX},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeD3D12DeviceCaps caps;
    caps.sample_counts = row.device_samples;
    ASSERT_TRUE(Make(caps));
    // One key has colour output and one has depth output. The second always has a 4-sample source,
    // so in the 1x row a pipeline that took its count from the source would show 4 instead of 1.
    for (TransferShaderKey key :
         {MakeKey(1, 0, 0, row.dest_samples, 0), MakeKey(2, 2, 0, row.dest_samples, 1)}) {
      ID3D12PipelineState* const* pipelines = Get(key);
      ASSERT_NE(pipelines, nullptr);
      const FakeD3D12PipelineState* made = FakeOf(pipelines[0]);
      ASSERT_NE(made, nullptr);
      EXPECT_EQ(made->graphics().SampleDesc.Count, row.count);
      EXPECT_EQ(made->graphics().SampleDesc.Quality, 0u);
      EXPECT_EQ(made->graphics().SampleMask, row.mask);
    }
  }
}

TEST_F(D3D12TransferPipelineTest, DescriptionsOfColorAndDepthOutputs) {
  struct Row {
    const char* name;
    bool not_equal_setting;
    bool stencil_reference;
  };
  const Row rows[] = {
      {"not-equal, stencil reference", true, true},
      {"always, stencil reference", false, true},
      {"not-equal, no stencil reference", true, false},
      {"always, no stencil reference", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Set before Make and held until the end of the row, so the value is the same during backend
    // start and pipeline creation.
    ScopedSetting not_equal("depth_transfer_not_equal_test",
                            row.not_equal_setting ? "true" : "false");
    FakeD3D12DeviceCaps caps;
    caps.ps_specified_stencil_reference = row.stencil_reference;
    ASSERT_TRUE(Make(caps));
    // Confirms that the device capability reached the cache, as the stencil expectations below
    // depend on it.
    ASSERT_EQ(cache().stencil_reference_output(), row.stencil_reference);

    ID3D12PipelineState* const* depth = Get(MakeKey(0, 0, 2, 0, 1));
    ASSERT_NE(depth, nullptr);
    const D3D12_GRAPHICS_PIPELINE_STATE_DESC& d = FakeOf(depth[0])->graphics();
    EXPECT_EQ(d.pRootSignature, cache().transfer_root_signature(0));
    EXPECT_EQ(d.NumRenderTargets, 0u);
    EXPECT_EQ(d.DSVFormat, DXGI_FORMAT_D32_FLOAT_S8X24_UINT);
    EXPECT_TRUE(d.DepthStencilState.DepthEnable);
    EXPECT_EQ(d.DepthStencilState.DepthWriteMask, D3D12_DEPTH_WRITE_MASK_ALL);
    EXPECT_EQ(d.DepthStencilState.DepthFunc, row.not_equal_setting ? D3D12_COMPARISON_FUNC_NOT_EQUAL
                                                                   : D3D12_COMPARISON_FUNC_ALWAYS);
    EXPECT_EQ(bool(d.DepthStencilState.StencilEnable), row.stencil_reference);
    if (row.stencil_reference) {
      EXPECT_EQ(d.DepthStencilState.StencilReadMask, 0u);
      EXPECT_EQ(d.DepthStencilState.StencilWriteMask, 0xFFu);
      for (const D3D12_DEPTH_STENCILOP_DESC& face :
           {d.DepthStencilState.FrontFace, d.DepthStencilState.BackFace}) {
        EXPECT_EQ(face.StencilFailOp, D3D12_STENCIL_OP_KEEP);
        // With the not-equal test, a pixel whose depth already matches fails the depth test though
        // its stencil may still differ, so the depth-fail operation must write stencil too. With
        // the always test no pixel can fail on depth, and KEEP has no effect.
        EXPECT_EQ(face.StencilDepthFailOp,
                  row.not_equal_setting ? D3D12_STENCIL_OP_REPLACE : D3D12_STENCIL_OP_KEEP);
        EXPECT_EQ(face.StencilPassOp, D3D12_STENCIL_OP_REPLACE);
        EXPECT_EQ(face.StencilFunc, D3D12_COMPARISON_FUNC_ALWAYS);
      }
    }
    // Depth to depth uses the stencil root signature only with the
    // stencil reference written.
    ID3D12PipelineState* const* depth_depth = Get(MakeKey(2, 0, 0, 0, 1));
    ASSERT_NE(depth_depth, nullptr);
    EXPECT_EQ(FakeOf(depth_depth[0])->graphics().pRootSignature,
              cache().transfer_root_signature(row.stencil_reference ? 2 : 1));

    // Destination format 15 is bound as an unsigned integer target, so the shader's bits are
    // stored without float conversion. Blending stays off, as integer formats do not support it.
    ID3D12PipelineState* const* color = Get(MakeKey(3, 0, 0, 0, 15));
    ASSERT_NE(color, nullptr);
    const D3D12_GRAPHICS_PIPELINE_STATE_DESC& c = FakeOf(color[0])->graphics();
    EXPECT_EQ(c.pRootSignature, cache().transfer_root_signature(2));
    EXPECT_EQ(c.NumRenderTargets, 1u);
    EXPECT_EQ(c.RTVFormats[0], DXGI_FORMAT_R32G32_UINT);
    EXPECT_EQ(c.BlendState.RenderTarget[0].RenderTargetWriteMask, D3D12_COLOR_WRITE_ENABLE_ALL);
    EXPECT_FALSE(c.BlendState.RenderTarget[0].BlendEnable);
    EXPECT_FALSE(c.DepthStencilState.DepthEnable);
    EXPECT_FALSE(c.DepthStencilState.StencilEnable);
    EXPECT_EQ(c.DSVFormat, DXGI_FORMAT_UNKNOWN);
    for (const D3D12_GRAPHICS_PIPELINE_STATE_DESC* desc : {&d, &c}) {
      EXPECT_EQ(desc->PrimitiveTopologyType, D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE);
      EXPECT_EQ(desc->RasterizerState.FillMode, D3D12_FILL_MODE_SOLID);
      // With culling off, the winding of the transfer triangles does not matter.
      EXPECT_EQ(desc->RasterizerState.CullMode, D3D12_CULL_MODE_NONE);
      EXPECT_TRUE(desc->RasterizerState.DepthClipEnable);
      // Stops the test before element 0 is read from an empty layout.
      ASSERT_EQ(desc->InputLayout.NumElements, 1u);
      const D3D12_INPUT_ELEMENT_DESC& e = desc->InputLayout.pInputElementDescs[0];
      EXPECT_STREQ(e.SemanticName, "POSITION");
      EXPECT_EQ(e.Format, DXGI_FORMAT_R32G32_FLOAT);
      EXPECT_EQ(e.InputSlot, 0u);
      EXPECT_EQ(e.AlignedByteOffset, 0u);
      EXPECT_EQ(e.InputSlotClass, D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA);
    }
  }
}

}  // namespace
}  // namespace qel::test
