// The Direct3D 12 command processor's root signatures and descriptors over
// the recording fake device: the bindful root signature cache and its
// layouts, the bindless global root signatures, the bindless view heap's
// allocation and fixed slots, and bindful descriptor requests.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "graphics/d3d12/command_processor.h"
#include "qel/ui/d3d12/d3d12_descriptor_heap_pool.h"
#include "qel_test/d3d12_backend_fixture.h"
#include "qel_test/fake_d3d12_device.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"

namespace qel::test {
namespace {

using graphics::DxbcShader;
using graphics::d3d12::D3D12CommandProcessor;
using P = D3D12CommandProcessor;
using View = D3D12CommandProcessor::SystemBindlessView;

// Expected value of an index in the layout table for an optional descriptor table that the root
// signature leaves out.
constexpr std::uint32_t kNone = P::RootBindfulExtraParameterIndices::kUnavailable;

// A translated shader whose bindings are published with these counts.
std::unique_ptr<DxbcShader> ShaderWith(graphics::xenos::ShaderType type, std::uint32_t textures,
                                       std::uint32_t samplers) {
  // Static storage keeps these words valid after the function returns, whether or not the shader
  // keeps the pointer it is given.
  static const std::uint32_t kUcode[] = {0, 0, 0};
  // The second argument depends on the counts alone: 2 textures and 1 sampler give 0x1234 + 128 +
  // 1 = 0x12B5. Two shaders made with equal counts therefore get equal values but stay separate
  // objects. Sampler counts have to stay below 64 for different count pairs to give different
  // values.
  auto shader = std::make_unique<DxbcShader>(type, 0x1234 + textures * 64 + samplers, kUcode, 3);
  std::vector<DxbcShader::TextureBinding> texture_bindings(textures);
  // Each binding gets its own fetch constant, so that no two in a list are alike.
  for (std::uint32_t i = 0; i < textures; ++i) texture_bindings[i].fetch_constant = i;
  std::vector<DxbcShader::SamplerBinding> sampler_bindings(samplers);
  for (std::uint32_t i = 0; i < samplers; ++i) sampler_bindings[i].fetch_constant = i;
  shader->PublishBindings(std::move(texture_bindings), std::move(sampler_bindings));
  return shader;
}

// Runs a real command processor over the recording fake device. Make builds the backend with
// chosen capabilities, Gpu runs the test's work on the backend's GPU thread, and the other helpers
// read back what reached the fake objects. Make has to come first, since the processor and device
// pointers are null until then.
class D3D12CommandProcessorDescriptorsTest : public ::testing::Test {
 protected:
  void TearDown() override { Destroy(); }
  // Can be called repeatedly in one test: the previous backend is torn down first, so each case of
  // a loop starts with a new processor and empty caches.
  void Make(const FakeD3D12DeviceCaps& caps = {}, std::uint32_t vendor_id = 0x10DE) {
    Destroy();
    FakeD3D12Provider fake = CreateFakeD3D12Provider(caps, vendor_id);
    device_ = fake.device;
    backend_ = std::make_unique<D3D12BackendFixture>(std::move(fake.provider));
    // A failed ASSERT returns from Make alone, and processor_ is then still null from Destroy.
    ASSERT_TRUE(backend_->ok());
    processor_ = &backend_->processor();
  }
  // processor_ points into the backend, so it is cleared before the backend goes. Calling this
  // twice, or after a test has shut the backend down itself, does no harm.
  void Destroy() {
    processor_ = nullptr;
    backend_.reset();
  }
  // The work passed in captures the test's locals by reference, so those locals have to outlive
  // its run on the GPU thread.
  void Gpu(const std::function<void()>& work) { backend_->OnGpuThread(work); }
  // The cast holds because the root signatures here are made by the fake device, which keeps the
  // serialized bytes that are decoded into ranges and parameters.
  static FakeRootSignatureDesc Decode(ID3D12RootSignature* root_signature) {
    return DecodeFakeRootSignature(static_cast<FakeD3D12RootSignature*>(root_signature)->bytecode());
  }
  FakeD3D12CommandList* command_list() const {
    return static_cast<FakeD3D12CommandList*>(processor_->command_list());
  }
  // Counts over everything the list has recorded so far, across submissions. Tests that open
  // several submissions compare against a count taken earlier instead of an absolute number.
  std::size_t ListCallCount(const std::string& name) const {
    std::size_t count = 0;
    for (const FakeD3D12Call& call : command_list()->calls()) count += call.name == name;
    return count;
  }

  // Owns the processor that processor_ points to; that pointer is valid no longer than this.
  std::unique_ptr<D3D12BackendFixture> backend_;
  D3D12BackendCommandProcessor* processor_ = nullptr;
  FakeD3D12Device* device_ = nullptr;
};

// Parameters 0 to 5 are fixed, so the first optional table gets index 6. The order is pixel
// textures, pixel samplers, vertex textures, vertex samplers, and an absent table takes no index:
// with pixel textures and vertex samplers alone the indices are 6 and 7, and the total is 8.
TEST(D3D12RootBindfulLayout, OptionalTablesFollowParameterFiveInTheirOrder) {
  struct Case {
    const char* name;
    std::uint32_t vertex_textures, vertex_samplers;
    // A pixel shader only with pixel_present.
    bool pixel_present;
    std::uint32_t pixel_textures, pixel_samplers;
    // Initialized in the order pixel textures, pixel samplers, vertex textures, vertex samplers.
    P::RootBindfulExtraParameterIndices indices;
    // Number of root parameters in all, the six fixed ones included; it is 6 when neither shader
    // has bindings.
    std::uint32_t count;
  };
  const Case cases[] = {
      {"vertex textures and sampler, no pixel shader", 2, 1, false, 0, 0,
       {kNone, kNone, 6, 7}, 8},
      {"vertex textures and sampler, bare pixel shader", 2, 1, true, 0, 0,
       {kNone, kNone, 6, 7}, 8},
      {"everything", 1, 2, true, 3, 4, {6, 7, 8, 9}, 10},
      {"pixel textures and vertex samplers", 0, 1, true, 5, 0, {6, kNone, kNone, 7}, 8},
      {"nothing", 0, 0, true, 0, 0, {kNone, kNone, kNone, kNone}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto vertex = ShaderWith(graphics::xenos::ShaderType::kVertex, c.vertex_textures,
                             c.vertex_samplers);
    // Built for each case but passed on only with pixel_present. The first two cases thus compare
    // a null pixel shader with one that has no bindings, and both must give the same layout.
    auto pixel =
        ShaderWith(graphics::xenos::ShaderType::kPixel, c.pixel_textures, c.pixel_samplers);
    // Zeroed so that an index the call failed to write would be compared as 0 and not as an
    // indeterminate value.
    P::RootBindfulExtraParameterIndices indices = {};
    EXPECT_EQ(P::GetRootBindfulExtraParameterIndices(vertex.get(),
                                                     c.pixel_present ? pixel.get() : nullptr,
                                                     indices),
              c.count);
    EXPECT_EQ(indices.textures_pixel, c.indices.textures_pixel);
    EXPECT_EQ(indices.samplers_pixel, c.indices.samplers_pixel);
    EXPECT_EQ(indices.textures_vertex, c.indices.textures_vertex);
    EXPECT_EQ(indices.samplers_vertex, c.indices.samplers_vertex);
  }
}

// The key holds pixel textures in bits 0 to 7, pixel samplers in 8 to 14, vertex textures in 15 to
// 22, vertex samplers in 23 to 29 and tessellation in bit 30. For 32 pixel textures and 16 pixel
// samplers that is 0x20 + (0x10 << 8) = 0x1020.
TEST(D3D12RootBindfulLayout, KeysPackTheFourCountsAndTessellation) {
  struct Case {
    std::uint32_t pixel_textures, pixel_samplers, vertex_textures, vertex_samplers;
    bool tessellated;
    std::uint32_t key;
  };
  // The single-count cases pin where each field starts. The last one fills every field to its
  // maximum, which sets bits 0 to 30 without a gap, so neighbouring fields neither overlap nor
  // leave a hole.
  const Case cases[] = {
      {32, 16, 0, 0, false, 0x00001020},
      {0, 0, 0, 0, true, 0x40000000},
      {0, 0, 1, 0, false, 1u << 15},
      {0, 0, 0, 1, false, 1u << 23},
      {255, 127, 255, 127, true, 0x7FFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(P::GetRootBindfulSignatureKey(c.pixel_textures, c.pixel_samplers,
                                            c.vertex_textures, c.vertex_samplers, c.tessellated),
              c.key);
  }
}

// Signatures are looked up by binding counts and tessellation, not by shader object. The decoded
// tessellated signature is then checked parameter by parameter, once with host render targets and
// once with the extra EDRAM view that the interlock path needs.
TEST_F(D3D12CommandProcessorDescriptorsTest, BindfulRootSignaturesAreSharedByCountsAndLaidOut) {
  struct Case {
    const char* name;
    std::uint32_t vendor_id;
    bool rasterizer_ordered_views;
    // Whether the shared table is expected to carry a third range, the EDRAM UAV.
    bool edram_uav;
  };
  const Case cases[] = {
      {"host render targets", 0x10DE, false, false},
      {"pixel-shader interlock", 0x8086, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeD3D12DeviceCaps caps;
    caps.rasterizer_ordered_views = c.rasterizer_ordered_views;
    Make(caps, c.vendor_id);
    Gpu([&] {
      auto vertex = ShaderWith(graphics::xenos::ShaderType::kVertex, 2, 1);
      // A different object with the same counts. Getting the same pointer back for it shows that
      // the signature is shared and not rebuilt.
      auto same_vertex = ShaderWith(graphics::xenos::ShaderType::kVertex, 2, 1);
      auto pixel = ShaderWith(graphics::xenos::ShaderType::kPixel, 3, 4);
      ID3D12RootSignature* plain = processor_->GetRootSignature(vertex.get(), pixel.get(), false);
      ASSERT_NE(plain, nullptr);
      EXPECT_EQ(processor_->GetRootSignature(same_vertex.get(), pixel.get(), false), plain);
      ID3D12RootSignature* tessellated =
          processor_->GetRootSignature(vertex.get(), pixel.get(), true);
      ASSERT_NE(tessellated, nullptr);
      EXPECT_NE(tessellated, plain);
      // Three lookups have left two entries: one for the counts without tessellation and one with
      // it.
      EXPECT_EQ(processor_->bindful_root_signature_count(), 2u);

      const FakeRootSignatureDesc desc = Decode(tessellated);
      EXPECT_EQ(desc.flags, D3D12_ROOT_SIGNATURE_FLAG_NONE);
      EXPECT_EQ(desc.static_sampler_count, 0u);
      // All four optional tables are present, as both shaders have textures and samplers: 6 fixed
      // parameters + 4 = 10.
      ASSERT_EQ(desc.parameters.size(), 10u);
      struct Cbv {
        std::uint32_t shader_register;
        D3D12_SHADER_VISIBILITY visibility;
      };
      // Constant buffer register and visibility of parameters 0 to 4 in order. Parameters 1 and 2
      // both use register 1, which Direct3D 12 permits because their shader stages do not overlap.
      // The vertex shader's buffer is visible to the domain stage here, since with tessellation
      // the guest vertex shader runs there.
      const Cbv cbvs[] = {
          {3, D3D12_SHADER_VISIBILITY_ALL},   {1, D3D12_SHADER_VISIBILITY_DOMAIN},
          {1, D3D12_SHADER_VISIBILITY_PIXEL}, {0, D3D12_SHADER_VISIBILITY_ALL},
          {2, D3D12_SHADER_VISIBILITY_ALL},
      };
      for (std::uint32_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(desc.parameters[i].type, D3D12_ROOT_PARAMETER_TYPE_CBV);
        EXPECT_EQ(desc.parameters[i].shader_register, cbvs[i].shader_register);
        EXPECT_EQ(desc.parameters[i].register_space, 0u);
        EXPECT_EQ(desc.parameters[i].visibility, cbvs[i].visibility);
      }
      const std::vector<D3D12_DESCRIPTOR_RANGE>& shared = desc.parameters[5].ranges;
      // With the EDRAM UAV the table has three ranges, without it two. The size is asserted
      // because shared[2] is read below.
      ASSERT_EQ(shared.size(), c.edram_uav ? 3u : 2u);
      EXPECT_EQ(shared[0].RangeType, D3D12_DESCRIPTOR_RANGE_TYPE_SRV);
      EXPECT_EQ(shared[1].RangeType, D3D12_DESCRIPTOR_RANGE_TYPE_UAV);
      EXPECT_EQ(shared[1].OffsetInDescriptorsFromTableStart, 1u);
      if (c.edram_uav) {
        EXPECT_EQ(shared[2].BaseShaderRegister, 1u);
        EXPECT_EQ(shared[2].OffsetInDescriptorsFromTableStart, 2u);
      }
      struct Table {
        D3D12_DESCRIPTOR_RANGE_TYPE type;
        std::uint32_t count, base_register;
        D3D12_SHADER_VISIBILITY visibility;
      };
      // Parameters 6 to 9. The pixel and domain tables reuse the same base registers, 1 for
      // textures and 0 for samplers, and are kept apart by visibility alone. The counts are those
      // given to ShaderWith: 3 and 4 for pixel, 2 and 1 for vertex.
      const Table tables[] = {
          {D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 3, 1, D3D12_SHADER_VISIBILITY_PIXEL},
          {D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER, 4, 0, D3D12_SHADER_VISIBILITY_PIXEL},
          {D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 2, 1, D3D12_SHADER_VISIBILITY_DOMAIN},
          {D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER, 1, 0, D3D12_SHADER_VISIBILITY_DOMAIN},
      };
      for (std::uint32_t i = 0; i < 4; ++i) {
        // Traces the root parameter's index, not the position in the array above.
        SCOPED_TRACE(6 + i);
        const FakeRootParameter& parameter = desc.parameters[6 + i];
        EXPECT_EQ(parameter.type, D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE);
        EXPECT_EQ(parameter.visibility, tables[i].visibility);
        ASSERT_EQ(parameter.ranges.size(), 1u);
        EXPECT_EQ(parameter.ranges[0].RangeType, tables[i].type);
        EXPECT_EQ(parameter.ranges[0].NumDescriptors, tables[i].count);
        EXPECT_EQ(parameter.ranges[0].BaseShaderRegister, tables[i].base_register);
      }
      // Without tessellation the same parameter goes to the vertex stage. This is why tessellation
      // has to be part of the key.
      EXPECT_EQ(Decode(plain).parameters[1].visibility, D3D12_SHADER_VISIBILITY_VERTEX);
    });
  }
}

// A failed creation must leave no entry in the cache. If the null result were stored, the second
// lookup would return it and the counts would stay unusable.
TEST_F(D3D12CommandProcessorDescriptorsTest, AFailedRootSignatureIsLoggedAndTriedAgain) {
  Make();
  Gpu([&] {
    auto pixel = ShaderWith(graphics::xenos::ShaderType::kPixel, 32, 16);
    auto vertex = ShaderWith(graphics::xenos::ShaderType::kVertex, 0, 0);
    // The failure is set by call number. Signatures may already have been created during Make, so
    // the next call is the current number of uses plus one; the call after it succeeds again.
    device_->FailCall("CreateRootSignature", device_->uses("CreateRootSignature") + 1,
                      E_OUTOFMEMORY);
    LogCapture capture;
    EXPECT_EQ(processor_->GetRootSignature(vertex.get(), pixel.get(), false), nullptr);
    EXPECT_EQ(capture.Count(spdlog::level::err,
                            "Failed to create a root signature with 32 pixel textures, 16 pixel "
                            "samplers, 0 vertex textures and 0 vertex samplers"),
              1);
    // The failed attempt is not counted; the retry below brings the count to 1.
    EXPECT_EQ(processor_->bindful_root_signature_count(), 0u);
    EXPECT_NE(processor_->GetRootSignature(vertex.get(), pixel.get(), false), nullptr);
    EXPECT_EQ(processor_->bindful_root_signature_count(), 1u);
  });
}

// With bindless resources the binding counts of the shaders do not matter: there is one signature
// with tessellation and one without, both made outside the bindful cache.
TEST_F(D3D12CommandProcessorDescriptorsTest, BindlessUsesTheTwoGlobalRootSignatures) {
  // In force before Make, so the processor is built with the setting on.
  ScopedSetting bindless("d3d12_bindless", "true");
  FakeD3D12DeviceCaps caps;
  caps.rasterizer_ordered_views = true;
  Make(caps, 0x8086);
  Gpu([&] {
    ASSERT_TRUE(processor_->bindless_resources_used());
    auto vertex = ShaderWith(graphics::xenos::ShaderType::kVertex, 2, 1);
    for (const bool tessellated : {false, true}) {
      SCOPED_TRACE(tessellated);
      // The vertex shader has 2 textures and 1 sampler and there is no pixel shader, yet the
      // result is the global signature and its ten parameters.
      ID3D12RootSignature* root_signature =
          processor_->GetRootSignature(vertex.get(), nullptr, tessellated);
      ASSERT_NE(root_signature, nullptr);
      EXPECT_EQ(root_signature, processor_->root_signature_bindless(tessellated));
      const FakeRootSignatureDesc desc = Decode(root_signature);
      ASSERT_EQ(desc.parameters.size(), 10u);
      const D3D12_SHADER_VISIBILITY vertex_visibility =
          tessellated ? D3D12_SHADER_VISIBILITY_DOMAIN : D3D12_SHADER_VISIBILITY_VERTEX;
      // Registers of the constant buffers at parameters 0 to 6. Registers 1 and 4 each appear
      // twice, once for the pixel stage and once for the vertex or domain stage, which is valid
      // because the visibilities are disjoint.
      const std::uint32_t registers[] = {3, 1, 1, 4, 4, 0, 2};
      const D3D12_SHADER_VISIBILITY visibilities[] = {
          D3D12_SHADER_VISIBILITY_ALL,   vertex_visibility, D3D12_SHADER_VISIBILITY_PIXEL,
          D3D12_SHADER_VISIBILITY_PIXEL, vertex_visibility, D3D12_SHADER_VISIBILITY_ALL,
          D3D12_SHADER_VISIBILITY_ALL};
      for (std::uint32_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(desc.parameters[i].type, D3D12_ROOT_PARAMETER_TYPE_CBV);
        EXPECT_EQ(desc.parameters[i].shader_register, registers[i]);
        EXPECT_EQ(desc.parameters[i].visibility, visibilities[i]);
      }
      ASSERT_EQ(desc.parameters[8].ranges.size(), 1u);
      EXPECT_EQ(desc.parameters[8].ranges[0].RangeType, D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER);
      // In a descriptor range UINT_MAX means unbounded, so shaders can index the whole sampler
      // heap.
      EXPECT_EQ(desc.parameters[8].ranges[0].NumDescriptors, UINT_MAX);
      // The EDRAM UAV at its fixed slot, then one texture range per space.
      const std::vector<D3D12_DESCRIPTOR_RANGE>& views = desc.parameters[9].ranges;
      ASSERT_EQ(views.size(), 4u);
      EXPECT_EQ(views[0].RangeType, D3D12_DESCRIPTOR_RANGE_TYPE_UAV);
      EXPECT_EQ(views[0].BaseShaderRegister, 1u);
      EXPECT_EQ(views[0].OffsetInDescriptorsFromTableStart, 15u);
      // The three unbounded ranges start at the same heap offset, 20, so one descriptor can be
      // reached through any of the three register spaces. The spaces keep their registers from
      // colliding. A shader index counts from there: heap slot 23 is index 3.
      for (std::uint32_t space = 1; space <= 3; ++space) {
        EXPECT_EQ(views[space].RangeType, D3D12_DESCRIPTOR_RANGE_TYPE_SRV);
        EXPECT_EQ(views[space].RegisterSpace, space);
        EXPECT_EQ(views[space].NumDescriptors, UINT_MAX);
        EXPECT_EQ(views[space].OffsetInDescriptorsFromTableStart, 20u);
      }
    }
    // The bindful cache was not touched by either lookup.
    EXPECT_EQ(processor_->bindful_root_signature_count(), 0u);
  });
}

// Checks the fixed null views first, then the order in which indices are handed out and returned,
// for persistent descriptors and for those tied to a submission.
TEST_F(D3D12CommandProcessorDescriptorsTest, BindlessViewIndicesComeBackLastInFirstOut) {
  ScopedSetting bindless("d3d12_bindless", "true");
  Make();
  Gpu([&] {
    // The fixed slots are taken; the null ones are written.
    auto* heap = static_cast<FakeD3D12DescriptorHeap*>(processor_->view_bindless_heap());
    // The 3D and cube ones view the texture cache's 1x1 textures, as its
    // bindful null views do (vkd3d writes no null view of either).
    const std::pair<View, ID3D12Resource*> null_views[] = {
        {View::kNullRawSRV, nullptr},
        {View::kNullRawUAV, nullptr},
        {View::kNullTexture2DArray, nullptr},
        {View::kNullTexture3D,
         processor_->texture_cache()->null_srv_resource(D3D12_SRV_DIMENSION_TEXTURE3D)},
        {View::kNullTextureCube,
         processor_->texture_cache()->null_srv_resource(D3D12_SRV_DIMENSION_TEXTURECUBE)}};
    for (const auto& [view, resource] : null_views) {
      SCOPED_TRACE(std::uint32_t(view));
      const FakeD3D12Descriptor& slot = heap->slot(std::uint32_t(view));
      // A null view is still a written descriptor; only its resource may be null. A slot that had
      // not been written would have the kind kNone.
      EXPECT_NE(slot.kind, FakeD3D12DescriptorKind::kNone);
      EXPECT_EQ(slot.resource, resource);
    }
    // The loop above compares two pointers and would also accept null on both sides, so the cube
    // texture is checked to exist.
    EXPECT_NE(processor_->texture_cache()->null_srv_resource(D3D12_SRV_DIMENSION_TEXTURECUBE),
              nullptr);
    EXPECT_EQ(heap->slot(std::uint32_t(View::kNullTexture3D)).shader_resource.ViewDimension,
              D3D12_SRV_DIMENSION_TEXTURE3D);
    // The value 4 is the mapping that forces a component to zero, so the view reads as zero in all
    // four components whatever its texture holds.
    EXPECT_EQ(heap->slot(std::uint32_t(View::kNullTextureCube)).shader_resource.Shader4ComponentMapping,
              std::uint32_t(D3D12_ENCODE_SHADER_4_COMPONENT_MAPPING(4, 4, 4, 4)));

    // The fixed views take slots 0 to 22, which makes 23 the first free index.
    const std::uint32_t first = processor_->RequestPersistentViewBindlessDescriptor();
    const std::uint32_t second = processor_->RequestPersistentViewBindlessDescriptor();
    EXPECT_EQ(first, 23u);
    EXPECT_EQ(second, 24u);
    processor_->ReleaseViewBindlessDescriptorImmediately(first);
    processor_->ReleaseViewBindlessDescriptorImmediately(second);
    // Index 24 was released last and so is handed out first, then 23. Both are in use again when
    // the one-use requests below start.
    EXPECT_EQ(processor_->RequestPersistentViewBindlessDescriptor(), second);
    EXPECT_EQ(processor_->RequestPersistentViewBindlessDescriptor(), first);

    // One-use descriptors return once their submission completed.
    ASSERT_TRUE(processor_->BeginSubmission(false));
    P::DescriptorHandlePair pairs[2];
    // With 23 and 24 taken, the pair gets slots 25 and 26, and the CPU and GPU handles are the
    // heap starts plus the slot times the increment.
    ASSERT_TRUE(processor_->RequestOneUseSingleViewDescriptors(2, pairs));
    const std::uint32_t increment = processor_->GetD3D12Provider()->GetViewDescriptorSize();
    const auto start = static_cast<ID3D12DescriptorHeap*>(heap)->GetCPUDescriptorHandleForHeapStart().ptr;
    EXPECT_EQ(pairs[0].first.ptr, start + 25 * increment);
    EXPECT_EQ(pairs[1].first.ptr, start + 26 * increment);
    EXPECT_EQ(pairs[1].second.ptr,
              static_cast<ID3D12DescriptorHeap*>(heap)->GetGPUDescriptorHandleForHeapStart().ptr + 26 * increment);
    ASSERT_TRUE(processor_->EndSubmission(false));
    // Ending the submission does not free 25 and 26, because the GPU may still read them. The next
    // index is therefore a new one, 27.
    EXPECT_EQ(processor_->RequestPersistentViewBindlessDescriptor(), 27u);
    device_->fences()[0]->Complete(1);
    // The freed descriptors come back when the processor takes up the fence's new value, not at
    // the moment the fence completes. They are released in the order 25, 26, so 26 is given out
    // first.
    processor_->CheckSubmissionFence(0);
    EXPECT_EQ(processor_->RequestPersistentViewBindlessDescriptor(), 26u);
    EXPECT_EQ(processor_->RequestPersistentViewBindlessDescriptor(), 25u);
  });
}

// A request that cannot be met in full must take nothing, or the indices it had already claimed
// would be lost to later requests.
TEST_F(D3D12CommandProcessorDescriptorsTest, AnExhaustedBindlessHeapRefusesWholeRequests) {
  ScopedSetting bindless("d3d12_bindless", "true");
  Make();
  Gpu([&] {
    ASSERT_TRUE(processor_->BeginSubmission(false));
    std::uint32_t last = 0;
    // The 23 fixed slots are not available, so this many requests use up the heap exactly and the
    // last index is the heap size minus one.
    for (std::uint32_t i = 0; i < P::kViewBindlessHeapSize - 23; ++i) {
      last = processor_->RequestPersistentViewBindlessDescriptor();
    }
    EXPECT_EQ(last, P::kViewBindlessHeapSize - 1);
    P::DescriptorHandlePair pair;
    EXPECT_FALSE(processor_->RequestOneUseSingleViewDescriptors(1, &pair));
    // A request for no descriptors succeeds even with the heap full, and the output pointer may
    // then be null.
    EXPECT_TRUE(processor_->RequestOneUseSingleViewDescriptors(0, nullptr));
    EXPECT_EQ(processor_->RequestPersistentViewBindlessDescriptor(), P::kDescriptorIndexInvalid);
    // One released index serves one request of one, not of two.
    processor_->ReleaseViewBindlessDescriptorImmediately(100);
    P::DescriptorHandlePair pairs[2];
    EXPECT_FALSE(processor_->RequestOneUseSingleViewDescriptors(2, pairs));
    // This succeeds only because the refused request for two left the single free index in place.
    EXPECT_TRUE(processor_->RequestOneUseSingleViewDescriptors(1, pairs));
    ASSERT_TRUE(processor_->EndSubmission(false));
  });
}

// Each fixed view is found by the log2 of its element size in bytes: 2 is 4 bytes and R32, 3 is 8
// bytes and R32G32, 4 is 16 bytes and R32G32B32A32. The values 0 and 7 lie outside that range and
// fall back to the R32 views.
TEST_F(D3D12CommandProcessorDescriptorsTest, TypedViewPairsPickTheirSlotByElementSize) {
  ScopedSetting bindless("d3d12_bindless", "true");
  Make();
  Gpu([&] {
    struct Case {
      std::uint32_t element_size_log2;
      View shared_srv, shared_uav, edram_srv, edram_uav;
    };
    const Case cases[] = {
        {2, View::kSharedMemoryR32UintSRV, View::kSharedMemoryR32UintUAV, View::kEdramR32UintSRV,
         View::kEdramR32UintUAV},
        {3, View::kSharedMemoryR32G32UintSRV, View::kSharedMemoryR32G32UintUAV,
         View::kEdramR32G32UintSRV, View::kEdramR32G32UintUAV},
        {4, View::kSharedMemoryR32G32B32A32UintSRV, View::kSharedMemoryR32G32B32A32UintUAV,
         View::kEdramR32G32B32A32UintSRV, View::kEdramR32G32B32A32UintUAV},
        {7, View::kSharedMemoryR32UintSRV, View::kSharedMemoryR32UintUAV, View::kEdramR32UintSRV,
         View::kEdramR32UintUAV},
        {0, View::kSharedMemoryR32UintSRV, View::kSharedMemoryR32UintUAV, View::kEdramR32UintSRV,
         View::kEdramR32UintUAV},
    };
    auto* heap = static_cast<FakeD3D12DescriptorHeap*>(processor_->view_bindless_heap());
    const std::uint32_t increment = processor_->GetD3D12Provider()->GetViewDescriptorSize();
    const auto cpu = static_cast<ID3D12DescriptorHeap*>(heap)->GetCPUDescriptorHandleForHeapStart().ptr;
    const auto gpu = static_cast<ID3D12DescriptorHeap*>(heap)->GetGPUDescriptorHandleForHeapStart().ptr;
    // Turns a handle pair back into its heap slot, after checking that both handles lie at the
    // same offset from their heap's start. The result compares directly with a View, whose value
    // is the slot number.
    auto slot_of = [&](const P::DescriptorHandlePair& pair) {
      EXPECT_EQ((pair.first.ptr - cpu) * 1, (pair.second.ptr - gpu));
      return std::uint32_t((pair.first.ptr - cpu) / increment);
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.element_size_log2);
      EXPECT_EQ(slot_of(processor_->GetSharedMemoryUintPow2BindlessSRVHandlePair(
                    c.element_size_log2)),
                std::uint32_t(c.shared_srv));
      EXPECT_EQ(slot_of(processor_->GetSharedMemoryUintPow2BindlessUAVHandlePair(
                    c.element_size_log2)),
                std::uint32_t(c.shared_uav));
      EXPECT_EQ(slot_of(processor_->GetEdramUintPow2BindlessSRVHandlePair(c.element_size_log2)),
                std::uint32_t(c.edram_srv));
      EXPECT_EQ(slot_of(processor_->GetEdramUintPow2BindlessUAVHandlePair(c.element_size_log2)),
                std::uint32_t(c.edram_uav));
    }
  });
}

// One submission takes descriptors from the view pool three times and from the sampler pool once.
// Handles must follow on within one heap, and heaps are set on the list only when a pool's heap is
// new to it.
TEST_F(D3D12CommandProcessorDescriptorsTest, BindfulRequestsSetAHeapOnlyWhenItChanges) {
  Make();
  Gpu([&] {
    ASSERT_TRUE(processor_->BeginSubmission(true));
    D3D12_CPU_DESCRIPTOR_HANDLE cpu;
    D3D12_GPU_DESCRIPTOR_HANDLE gpu;
    // The two counts are the descriptors needed if the caller's heap is still current and those
    // needed if it is not. With no previous heap the full count applies, which takes slots 0 to 3
    // relative to cpu.
    const std::uint64_t heap =
        processor_->RequestViewBindfulDescriptors(P::kHeapIndexInvalid, 4, 4, cpu, gpu);
    ASSERT_NE(heap, P::kHeapIndexInvalid);
    // The same heap: only the changed descriptors, and no new heap.
    D3D12_CPU_DESCRIPTOR_HANDLE partial_cpu;
    D3D12_GPU_DESCRIPTOR_HANDLE partial_gpu;
    // Passing the earlier heap index back and getting it again means the descriptors written
    // before are still usable. One new descriptor suffices, and it lands after the first four.
    EXPECT_EQ(processor_->RequestViewBindfulDescriptors(heap, 1, 4, partial_cpu, partial_gpu),
              heap);
    const std::uint32_t increment = processor_->GetD3D12Provider()->GetViewDescriptorSize();
    EXPECT_EQ(partial_cpu.ptr, cpu.ptr + 4 * increment);
    EXPECT_EQ(partial_gpu.ptr, gpu.ptr + 4 * increment);
    P::DescriptorHandlePair one_use[3];
    // In bindful mode one-use views come from the same pool, right after the previous request:
    // offsets 5, 6 and 7.
    ASSERT_TRUE(processor_->RequestOneUseSingleViewDescriptors(3, one_use));
    EXPECT_EQ(one_use[0].first.ptr, cpu.ptr + 5 * increment);
    EXPECT_EQ(one_use[2].second.ptr, gpu.ptr + 7 * increment);
    D3D12_CPU_DESCRIPTOR_HANDLE sampler_cpu;
    D3D12_GPU_DESCRIPTOR_HANDLE sampler_gpu;
    ASSERT_NE(processor_->RequestSamplerBindfulDescriptors(P::kHeapIndexInvalid, 2, 2, sampler_cpu,
                                                           sampler_gpu),
              P::kHeapIndexInvalid);
    // The submission is ended before the counts are read, because its commands reach the command
    // list only then.
    ASSERT_TRUE(processor_->EndSubmission(true));
    // One for the view heap, one when the sampler heap joined it.
    EXPECT_EQ(ListCallCount("SetDescriptorHeaps"), 2u);
    const FakeD3D12Call* last = nullptr;
    for (const FakeD3D12Call& call : command_list()->calls()) {
      if (call.name == "SetDescriptorHeaps") last = &call;
    }
    ASSERT_NE(last, nullptr);
    // SetDescriptorHeaps replaces all bound heaps, so the call that adds the sampler heap has to
    // name the view heap too. The recorded data is the array of heap pointers, the second one
    // starting one pointer size in.
    EXPECT_EQ(last->args[0], 2u);
    EXPECT_EQ(last->DataAt<ID3D12DescriptorHeap*>(0),
              processor_->view_bindful_heap_pool()->GetCurrentHeap());
    EXPECT_EQ(last->DataAt<ID3D12DescriptorHeap*>(sizeof(void*)),
              processor_->sampler_bindful_heap_pool()->GetCurrentHeap());
  });
}

// Bindless sampler heaps: the descriptor at an index of the current heap,
// and that heap's allocation.
class D3D12CommandProcessorBindlessSamplersTest : public D3D12CommandProcessorDescriptorsTest {
 protected:
  // Looked up on each use, since an overflow replaces the current heap.
  FakeD3D12DescriptorHeap* sampler_heap() const {
    return static_cast<FakeD3D12DescriptorHeap*>(processor_->sampler_bindless_heap());
  }
  // Requests the sampler of `parameters` and, when it is new, writes it as
  // the texture cache would, with `parameters` as its LOD bias so that the
  // slot says whose it is.
  std::uint32_t Request(std::uint32_t parameters, bool* is_new = nullptr) {
    bool written = false;
    D3D12_CPU_DESCRIPTOR_HANDLE handle = {};
    const std::uint32_t index =
        processor_->RequestBindlessSamplerDescriptor(parameters, written, handle);
    if (is_new) *is_new = written;
    // A full heap gives no slot, so there is no handle to check or write.
    if (index == P::kDescriptorIndexInvalid) return index;
    // The handle is the index's slot in the current heap.
    EXPECT_EQ(sampler_heap()->AtCpu(handle.ptr), &sampler_heap()->slot(index));
    if (written) {
      D3D12_SAMPLER_DESC desc = {};
      desc.Filter = D3D12_FILTER_MIN_MAG_MIP_POINT;
      desc.AddressU = desc.AddressV = desc.AddressW = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
      // Whole numbers of the size used here are exact in a float, so the bias can be compared for
      // equality.
      desc.MipLODBias = float(parameters);
      desc.MaxLOD = 15.0f;
      device_->CreateSampler(&desc, handle);
    }
    return index;
  }
  // Fills the rest of the current heap: index i with sampler first + i.
  void Fill(std::uint32_t first) {
    // Starts at the current count, so a partly filled heap works too: with one sampler present,
    // Fill(10000) begins at index 1 with sampler 10001. The parameters must not be in the heap
    // yet. An ASSERT here leaves only Fill, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    for (std::uint32_t i = processor_->bindless_sampler_count(); i < P::kSamplerHeapSize; ++i) {
      bool is_new = false;
      ASSERT_EQ(Request(first + i, &is_new), i);
      ASSERT_TRUE(is_new);
    }
  }
  // Covers heaps of every type, those made during Make included, so tests look at the difference
  // between two readings.
  std::uint32_t heap_creations() const { return device_->uses("CreateDescriptorHeap"); }
  const FakeD3D12Call* LastSetDescriptorHeaps() const {
    const FakeD3D12Call* last = nullptr;
    for (const FakeD3D12Call& call : command_list()->calls()) {
      if (call.name == "SetDescriptorHeaps") last = &call;
    }
    return last;
  }
  // Release returns the count after it, which equals the count before AddRef, so the object is
  // left unchanged and this call's own reference is not included.
  static ULONG References(IUnknown* object) {
    object->AddRef();
    return object->Release();
  }
};

TEST_F(D3D12CommandProcessorBindlessSamplersTest, SamplersAreSharedUntilTheHeapIsFull) {
  ScopedSetting bindless("d3d12_bindless", "true");
  Make();
  Gpu([&] {
    ASSERT_TRUE(processor_->bindless_resources_used());
    ASSERT_TRUE(processor_->BeginSubmission(true));
    ASSERT_NO_FATAL_FAILURE(Fill(1000));
    EXPECT_EQ(processor_->bindless_sampler_count(), P::kSamplerHeapSize);
    // Each distinct set of parameters has its own descriptor, written once.
    struct Case {
      std::uint32_t parameters, index;
    };
    // Fill(1000) gave index i the sampler 1000 + i, so 1500 sits at 500 and 2999 in the last of
    // the 2000 slots.
    const Case cases[] = {{1000, 0}, {1001, 1}, {2999, P::kSamplerHeapSize - 1}, {1500, 500}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.parameters);
      bool is_new = true;
      EXPECT_EQ(Request(c.parameters, &is_new), c.index);
      EXPECT_FALSE(is_new);
      EXPECT_EQ(sampler_heap()->slot(c.index).kind, FakeD3D12DescriptorKind::kSampler);
      EXPECT_EQ(sampler_heap()->slot(c.index).sampler.MipLODBias, float(c.parameters));
    }
    // The 2001st distinct one finds the heap full, and takes nothing.
    bool is_new = true;
    EXPECT_EQ(Request(3000, &is_new), P::kDescriptorIndexInvalid);
    EXPECT_FALSE(is_new);
    EXPECT_EQ(processor_->bindless_sampler_count(), P::kSamplerHeapSize);
    // A full heap is reported, not replaced. Switching to another heap is left to a separate call
    // of OverflowBindlessSamplerHeap.
    EXPECT_EQ(processor_->retired_sampler_heap_count(), 0u);
    ASSERT_TRUE(processor_->EndSubmission(true));
  });
}

// Follows heaps through four overflows. A full heap is retired with the submission that last used
// it and can be used again once that submission has completed; if the oldest retired heap is not
// ready, a new heap is created.
TEST_F(D3D12CommandProcessorBindlessSamplersTest, AFullHeapWaitsForItsSubmissionBeforeReuse) {
  ScopedSetting bindless("d3d12_bindless", "true");
  Make();
  Gpu([&] {
    ASSERT_TRUE(processor_->BeginSubmission(true));
    ID3D12DescriptorHeap* first_heap = processor_->sampler_bindless_heap();
    ASSERT_NO_FATAL_FAILURE(Fill(0));
    ASSERT_EQ(Request(P::kSamplerHeapSize), P::kDescriptorIndexInvalid);
    // One bit for each of the ten root parameters, all marked as bound. The bindless sampler table
    // is parameter 8, so 0x2FF is expected after the switch.
    const std::uint32_t bound = 0x3FF;
    processor_->SetRootParametersUpToDate(bound);
    // Taken while the submission is open, before its commands have reached the list. The heap
    // setting recorded as it opened is therefore not in this count and shows up in the difference
    // later.
    const std::size_t sets_before = ListCallCount("SetDescriptorHeaps");
    std::uint32_t creations = heap_creations();

    // Submission 1 may still read the full heap: a new one is made.
    ASSERT_TRUE(processor_->OverflowBindlessSamplerHeap());
    EXPECT_EQ(heap_creations(), creations + 1);
    ID3D12DescriptorHeap* second_heap = processor_->sampler_bindless_heap();
    ASSERT_NE(second_heap, first_heap);
    EXPECT_EQ(sampler_heap()->desc().Type, D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER);
    EXPECT_EQ(sampler_heap()->desc().NumDescriptors, P::kSamplerHeapSize);
    EXPECT_TRUE(sampler_heap()->shader_visible());
    EXPECT_EQ(processor_->GetBindlessSamplerHeapGpuStart().ptr,
              second_heap->GetGPUDescriptorHandleForHeapStart().ptr);
    EXPECT_EQ(processor_->retired_sampler_heap_count(), 1u);
    // Only the sampler table is to be bound again.
    EXPECT_EQ(processor_->root_parameters_up_to_date(),
              bound & ~(1u << P::kRootParameterBindlessSamplers));
    // The map starts empty: a sampler of the full heap is written again.
    bool is_new = false;
    // Sampler 5 had index 5 in the full heap. If the old map were kept, that index would be
    // returned for a slot of the new heap that nobody has written.
    EXPECT_EQ(Request(5, &is_new), 0u);
    EXPECT_TRUE(is_new);
    EXPECT_EQ(processor_->bindless_sampler_count(), 1u);
    ASSERT_TRUE(processor_->EndSubmission(true));
    // The submission's opening one and the switch.
    ASSERT_EQ(ListCallCount("SetDescriptorHeaps"), sets_before + 2);
    const FakeD3D12Call* set = LastSetDescriptorHeaps();
    ASSERT_EQ(set->args[0], 2u);
    EXPECT_EQ(set->DataAt<ID3D12DescriptorHeap*>(0), processor_->view_bindless_heap());
    EXPECT_EQ(set->DataAt<ID3D12DescriptorHeap*>(sizeof(void*)), second_heap);

    // Submission 2 fills the second heap; 1 has not completed, so a third
    // heap is made.
    ASSERT_TRUE(processor_->BeginSubmission(true));
    // Index 0 already holds sampler 5, so this fills indices 1 to the end.
    ASSERT_NO_FATAL_FAILURE(Fill(10000));
    creations = heap_creations();
    ASSERT_TRUE(processor_->OverflowBindlessSamplerHeap());
    EXPECT_EQ(heap_creations(), creations + 1);
    ID3D12DescriptorHeap* third_heap = processor_->sampler_bindless_heap();
    EXPECT_NE(third_heap, first_heap);
    EXPECT_NE(third_heap, second_heap);
    // The first heap waits for submission 1 and the second for submission 2.
    EXPECT_EQ(processor_->retired_sampler_heap_count(), 2u);
    ASSERT_TRUE(processor_->EndSubmission(true));

    // Once 1 has completed, the first heap comes back, oldest first; 2's
    // heap still waits.
    device_->fences()[0]->Complete(1);
    processor_->CheckSubmissionFence(0);
    ASSERT_EQ(processor_->GetCompletedSubmission(), 1u);
    ASSERT_TRUE(processor_->BeginSubmission(true));
    ASSERT_NO_FATAL_FAILURE(Fill(20000));
    creations = heap_creations();
    ASSERT_TRUE(processor_->OverflowBindlessSamplerHeap());
    EXPECT_EQ(heap_creations(), creations);
    EXPECT_EQ(processor_->sampler_bindless_heap(), first_heap);
    // The first heap has left the list and the third has joined it, so the number stays at two.
    EXPECT_EQ(processor_->retired_sampler_heap_count(), 2u);
    // Sampler 20000 was at index 0 of the third heap. Being new again shows that the map was
    // cleared, and the bias read below shows that slot 0 of the reused heap, which held sampler 0,
    // was overwritten.
    EXPECT_EQ(Request(20000, &is_new), 0u);
    EXPECT_TRUE(is_new);
    EXPECT_EQ(sampler_heap()->slot(0).sampler.MipLODBias, 20000.0f);
    ASSERT_TRUE(processor_->EndSubmission(true));
    EXPECT_EQ(LastSetDescriptorHeaps()->DataAt<ID3D12DescriptorHeap*>(sizeof(void*)),
              first_heap);

    // Without an open submission the switch is not recorded: the next
    // submission sets the new heap as it opens.
    const std::size_t sets = ListCallCount("SetDescriptorHeaps");
    // Submission 2 has not completed, and its heap is the oldest of those waiting, so this makes a
    // fourth heap.
    ASSERT_TRUE(processor_->OverflowBindlessSamplerHeap());
    ID3D12DescriptorHeap* fourth_heap = processor_->sampler_bindless_heap();
    ASSERT_TRUE(processor_->BeginSubmission(true));
    ASSERT_TRUE(processor_->EndSubmission(true));
    EXPECT_EQ(ListCallCount("SetDescriptorHeaps"), sets + 1);
    EXPECT_EQ(LastSetDescriptorHeaps()->DataAt<ID3D12DescriptorHeap*>(sizeof(void*)),
              fourth_heap);
    EXPECT_EQ(processor_->retired_sampler_heap_count(), 3u);
  });
  // Shutting down releases the current heap and every retired one: only the
  // device's own references are left.
  processor_ = nullptr;
  // The processor is destroyed here, which is why processor_ is cleared first. Holding the
  // returned provider keeps the fake device alive for the checks that follow.
  std::unique_ptr<ui::d3d12::D3D12Provider> provider = backend_->Shutdown();
  // At least the four sampler heaps made above and the view heap.
  ASSERT_GE(device_->descriptor_heaps().size(), 5u);
  for (FakeD3D12DescriptorHeap* heap : device_->descriptor_heaps()) {
    EXPECT_EQ(References(heap), 1u);
  }
}

// The new heap has to exist before anything of the old one is given up. Otherwise a failure would
// leave the processor without a usable heap or with a map that no longer matches it.
TEST_F(D3D12CommandProcessorBindlessSamplersTest, AFailedNewHeapKeepsTheFullOne) {
  ScopedSetting bindless("d3d12_bindless", "true");
  Make();
  Gpu([&] {
    ASSERT_TRUE(processor_->BeginSubmission(true));
    ID3D12DescriptorHeap* full_heap = processor_->sampler_bindless_heap();
    ASSERT_NO_FATAL_FAILURE(Fill(0));
    processor_->SetRootParametersUpToDate(0x3FF);
    const std::size_t sets = ListCallCount("SetDescriptorHeaps");
    // Fails just the next heap creation, so the second overflow below can succeed.
    device_->FailCall("CreateDescriptorHeap", heap_creations() + 1, E_OUTOFMEMORY);
    LogCapture capture;
    EXPECT_FALSE(processor_->OverflowBindlessSamplerHeap());
    EXPECT_EQ(capture.Count(spdlog::level::err,
                            "Failed to create a new bindless sampler descriptor heap after an "
                            "overflow of the previous one"),
              1);
    // Nothing changed: the full heap, its samplers and the bindings stay.
    EXPECT_EQ(processor_->sampler_bindless_heap(), full_heap);
    EXPECT_EQ(processor_->retired_sampler_heap_count(), 0u);
    EXPECT_EQ(processor_->bindless_sampler_count(), P::kSamplerHeapSize);
    // Still found at its old index, so the map was not cleared by the failed switch.
    EXPECT_EQ(Request(7), 7u);
    EXPECT_EQ(Request(P::kSamplerHeapSize), P::kDescriptorIndexInvalid);
    EXPECT_EQ(processor_->root_parameters_up_to_date(), 0x3FFu);
    // The next try makes one.
    EXPECT_TRUE(processor_->OverflowBindlessSamplerHeap());
    EXPECT_NE(processor_->sampler_bindless_heap(), full_heap);
    ASSERT_TRUE(processor_->EndSubmission(true));
    // The submission's opening one and the successful switch alone.
    EXPECT_EQ(ListCallCount("SetDescriptorHeaps"), sets + 2);
  });
}

// Clearing caches drops the retired heaps and forgets the samplers, but keeps the current heap
// object for further use.
TEST_F(D3D12CommandProcessorBindlessSamplersTest, ACacheClearReleasesTheRetiredHeapsOnly) {
  ScopedSetting bindless("d3d12_bindless", "true");
  Make();
  Gpu([&] {
    ASSERT_TRUE(processor_->BeginSubmission(true));
    ASSERT_NO_FATAL_FAILURE(Fill(0));
    ID3D12DescriptorHeap* retired = processor_->sampler_bindless_heap();
    ASSERT_TRUE(processor_->OverflowBindlessSamplerHeap());
    ID3D12DescriptorHeap* current = processor_->sampler_bindless_heap();
    EXPECT_EQ(Request(42), 0u);
    EXPECT_EQ(Request(43), 1u);
    // The device's reference and the processor's.
    EXPECT_EQ(References(retired), 2u);
    // Called with the submission still open; the effects are checked after that submission has
    // ended.
    processor_->ClearCaches();
    ASSERT_TRUE(processor_->EndSubmission(true));
    EXPECT_EQ(References(retired), 1u);
    // The processor still holds its reference to the current heap, while the retired one is down
    // to the device's own.
    EXPECT_EQ(References(current), 2u);
    EXPECT_EQ(processor_->sampler_bindless_heap(), current);
    EXPECT_EQ(processor_->retired_sampler_heap_count(), 0u);
    EXPECT_EQ(processor_->bindless_sampler_count(), 0u);
    // Allocation starts over in the kept heap.
    ASSERT_TRUE(processor_->BeginSubmission(true));
    bool is_new = false;
    // Sampler 43 had index 1 before the clear. Getting index 0 and being new shows that both the
    // map and the allocation were reset.
    EXPECT_EQ(Request(43, &is_new), 0u);
    EXPECT_TRUE(is_new);
    ASSERT_TRUE(processor_->EndSubmission(true));
  });
}

// The bindless sampler calls must be harmless in bindful mode: they report failure or a zero
// handle and create nothing.
TEST_F(D3D12CommandProcessorBindlessSamplersTest, BindfulHasNoBindlessSamplers) {
  struct Case {
    const char* name;
    const char* setting;
    std::uint32_t binding_tier;
  };
  // Each case lacks one of the two conditions for bindless: the setting on tier 3 hardware, or the
  // binding tier with the setting on.
  const Case cases[] = {
      {"setting off", "false", D3D12_RESOURCE_BINDING_TIER_3},
      {"tier 1", "true", D3D12_RESOURCE_BINDING_TIER_1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedSetting bindless("d3d12_bindless", c.setting);
    FakeD3D12DeviceCaps caps;
    caps.resource_binding_tier = c.binding_tier;
    Make(caps);
    Gpu([&] {
      ASSERT_FALSE(processor_->bindless_resources_used());
      ASSERT_TRUE(processor_->BeginSubmission(true));
      // Starts as true, so the check below passes only if the refused request itself clears it.
      bool is_new = true;
      D3D12_CPU_DESCRIPTOR_HANDLE handle = {};
      EXPECT_EQ(processor_->RequestBindlessSamplerDescriptor(1, is_new, handle),
                P::kDescriptorIndexInvalid);
      EXPECT_FALSE(is_new);
      const std::uint32_t creations = heap_creations();
      EXPECT_FALSE(processor_->OverflowBindlessSamplerHeap());
      EXPECT_EQ(heap_creations(), creations);
      EXPECT_EQ(processor_->GetBindlessSamplerHeapGpuStart().ptr, 0u);
      ASSERT_TRUE(processor_->EndSubmission(true));
    });
  }
}

}  // namespace
}  // namespace qel::test
