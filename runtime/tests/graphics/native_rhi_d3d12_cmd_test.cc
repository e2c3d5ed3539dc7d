// The Direct3D 12 native command list: what each operation records into
// the processor's deferred command list, the descriptor tables and their
// cache, GPU timing, and pixels drawn through it on vkd3d.

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "graphics/d3d12/native_rhi_d3d12_internal.h"
#include "native_rhi_d3d12_fixture.h"
#include "qel/graphics/native_guest_output.h"
#include "qel/ui/d3d12/d3d12_layer.h"
#include "qel_test/dxbc_shaders.h"
#include "qel_test/log_capture.h"
#include "qel_test/temp_dir.h"

namespace qel::test {
namespace {

namespace d3d12 = graphics::d3d12;
namespace internal = graphics::d3d12::internal;
namespace layer = ui::d3d12::layer;
using Command = graphics::d3d12::DeferredCommandList::Command;
using List = graphics::d3d12::DeferredCommandList;

// One record of the stream.
struct Record {
  Command command;
  // The argument words without the header, held as 64-bit values so that argument structures with
  // pointers or addresses are suitably aligned.
  std::vector<std::uint64_t> words;

  template <typename T>
  const T& As() const {
    // Nothing checks that T fits the command, so compare the command first. The reference points
    // into this record's words and dies with them, for example when the vector of records is
    // assigned again.
    return *reinterpret_cast<const T*>(words.data());
  }
  template <typename T, typename Fixed>
  const T* Trailing() const {
    // Variable-length data begins right after the fixed structure, at its size in bytes and not at
    // the next whole word. Three root constants after a 12-byte header start at byte 12.
    return reinterpret_cast<const T*>(reinterpret_cast<const std::uint8_t*>(words.data()) +
                                      sizeof(Fixed));
  }
};

std::vector<Record> Records(const List& list) {
  std::vector<Record> records;
  const auto& stream = list.stream();
  // Each record is one header word, with the argument word count in the high half and the command
  // in the low half, followed by that many words. A header with count 3 is therefore followed by
  // the next header 4 words on.
  for (std::size_t i = 0; i < stream.size();) {
    const auto count = static_cast<std::size_t>(stream[i] >> 32);
    Record& record = records.emplace_back();
    record.command = static_cast<Command>(static_cast<std::uint32_t>(stream[i]));
    record.words.assign(stream.begin() + i + 1, stream.begin() + i + 1 + count);
    i += 1 + count;
  }
  return records;
}

// The shaders come from the bytecode cache, where the test puts the
// assembled containers under their names (no HLSL compiler here).
constexpr char kVertexSource[] = "fullscreen triangle";
// Neither text is HLSL. They serve as the key under which the prebuilt shader is found, and must
// match between the written cache file and the shader description.
constexpr char kPixelSource[] = "textured";

// Rebuilds the cache's file name for a shader. It has to match the device's own naming exactly; a
// different name would mean a cache miss, and there is no compiler to fall back on.
std::string CacheFileName(std::string_view profile, std::string_view source) {
  std::string bytes;
  // Each part ends in a zero byte, so moving characters from one part to the next changes the key.
  // The entry point is fixed to "main", the value SetUp puts in the shader descriptions.
  bytes.append(profile).push_back('\0');
  bytes.append("main").push_back('\0');
  bytes.append(source).push_back('\0');
  std::uint64_t first = 0x5A13D84ECE320FB4ull;
  std::uint64_t second = 0xE7E65698F719B945ull;
  // Two 64-bit hashes run over the same bytes from different starting values and together form the
  // name. The cast to an unsigned byte keeps characters above 0x7F from being sign-extended into
  // the high bits.
  for (char c : bytes) {
    first = (first ^ static_cast<std::uint8_t>(c)) * 0x100000001B3ull;
    second = (second ^ static_cast<std::uint8_t>(c)) * 0x100000001B3ull;
  }
  // Two zero-padded groups of 16 digits, ".dxbc" and the terminator take 38 bytes.
  char name[48];
  std::snprintf(name, sizeof(name), "%016llx%016llx.dxbc", static_cast<unsigned long long>(first),
                static_cast<unsigned long long>(second));
  return name;
}

// Gives each test two shaders, an 8x8 output and a frame already begun, on top of the base
// fixture's device and processor. Tests record through cmd_ and inspect the result through Take,
// or read pixels back in the derived fixture.
class NativeRhiD3D12CmdTest : public NativeRhiD3D12Test {
 protected:
  void SetUp() override {
    NativeRhiD3D12Test::SetUp();
    // A fatal failure in the base SetUp returns from that function only, so it is checked here
    // before device_ is used.
    if (HasFatalFailure()) return;
    auto write = [this](std::string_view profile, std::string_view source,
                        const DxbcShaderParts& parts) {
      const std::vector<std::uint32_t> words = BuildDxbcContainer(parts);
      cache_.WriteFile(CacheFileName(profile, source),
                       std::string_view(reinterpret_cast<const char*>(words.data()),
                                        words.size() * 4));
    };
    write("vs_5_0", kVertexSource, FullscreenTriangleVertexShader());
    write("ps_5_0", kPixelSource, TexturedPixelShader());
    // The files and the folder setting must both be in place before CreateShader, which looks the
    // bytecode up there.
    graphics::nrhi::SetShaderBytecodeCacheDirectory(cache_.path().c_str());
    nrhi::ShaderDesc vertex;
    vertex.stage = nrhi::ShaderDesc::kStageVertex;
    vertex.name = "vs";
    vertex.hlsl_source = kVertexSource;
    vertex.entry_point = "main";
    vertex_shader_ = device_->CreateShader(vertex);
    nrhi::ShaderDesc pixel = vertex;
    pixel.stage = nrhi::ShaderDesc::kStagePixel;
    pixel.name = "ps";
    pixel.hlsl_source = kPixelSource;
    pixel_shader_ = device_->CreateShader(pixel);
    ASSERT_NE(vertex_shader_, nullptr);
    ASSERT_NE(pixel_shader_, nullptr);
    output_ = CreateOutputResource(8, 8);
    ASSERT_NE(output_, nullptr);
    cmd_ = BeginFrame(output_, 8, 8, &output_texture_);
    ASSERT_NE(cmd_, nullptr);
    // Supplies the heap starts and increments from which the tests compute the descriptor handles
    // they expect.
    heaps_ = internal::GetNativeRhiHeaps(device_);
  }
  void TearDown() override {
    // Runs even when SetUp stopped halfway, hence the checks on the device and the output.
    if (device_) {
      device_->DestroyShader(vertex_shader_);
      device_->DestroyShader(pixel_shader_);
    }
    // The folder setting is not part of the device, so it would go on pointing at this test's
    // temporary directory.
    graphics::nrhi::SetShaderBytecodeCacheDirectory(nullptr);
    // The device keeps its own reference until it goes.
    if (output_) output_->Release();
    // Comes last, as the calls above still need the device.
    NativeRhiD3D12Test::TearDown();
  }

  List& list() { return processor_->GetDeferredCommandList(); }
  // The records since the last call.
  std::vector<Record> Take() {
    // The records are copies, so they survive the reset that follows. Without the reset the next
    // call would return these commands again.
    std::vector<Record> records = Records(list());
    list().Reset();
    return records;
  }
  // Begins a frame on the same output and replaces cmd_. Bindings do not carry over, so a test has
  // to set the layout and everything after it again.
  void NextFrame() { cmd_ = BeginFrame(output_, 8, 8, &output_texture_); }

  // [constants b0 (count), table t0 (1)] and a point sampler at s0: what the
  // textured pixel shader reads.
  nrhi::BindingLayout* TexturedLayout(std::uint32_t b0_count, std::uint32_t b1_count = 0) {
    nrhi::BindingLayoutDesc desc;
    desc.params[0] = {nrhi::BindingParamDesc::kKindConstants, 0, b0_count,
                      nrhi::BindingParamDesc::kVisibilityPixel};
    desc.params[1] = {nrhi::BindingParamDesc::kKindTextureTable, 0, 1,
                      nrhi::BindingParamDesc::kVisibilityPixel};
    desc.param_count = 2;
    // The second constant block becomes parameter 2 at register b1, visible to all stages. Its
    // main use is to push the total number of root constants up.
    if (b1_count) {
      desc.params[2] = {nrhi::BindingParamDesc::kKindConstants, 1, b1_count,
                        nrhi::BindingParamDesc::kVisibilityAll};
      desc.param_count = 3;
    }
    // Point filtering with clamping makes each sample return one stored texel, which the exact
    // pixel comparisons depend on.
    desc.samplers[0].filter = nrhi::StaticSamplerDesc::kFilterPoint;
    desc.samplers[0].address_mode = nrhi::StaticSamplerDesc::kAddressClamp;
    desc.sampler_count = 1;
    return device_->CreateBindingLayout(desc);
  }

  nrhi::Pipeline* TexturedPipeline(nrhi::BindingLayout* layout) {
    nrhi::GraphicsPipelineDesc desc;
    desc.binding_layout = layout;
    desc.vertex_shader = vertex_shader_;
    desc.pixel_shader = pixel_shader_;
    desc.color_format = nrhi::Format::RGBA8_UNORM;
    return device_->CreateGraphicsPipeline(desc);
  }

  // Despite the name it also makes cube textures, through kind. The format follows from the usage:
  // D32_FLOAT for a depth-stencil texture, RGBA8_UNORM otherwise.
  nrhi::Texture* Texture2D(std::uint32_t width, std::uint32_t height, std::uint32_t usage,
                           nrhi::ResourceState state, std::uint32_t mips = 1,
                           std::uint32_t kind = nrhi::TextureDesc::kKind2D) {
    nrhi::TextureDesc desc;
    desc.kind = kind;
    desc.width = width;
    desc.height = height;
    desc.mip_count = mips;
    desc.format = usage & nrhi::TextureDesc::kUsageDepthStencil ? nrhi::Format::D32_FLOAT
                                                                 : nrhi::Format::RGBA8_UNORM;
    desc.usage = usage;
    desc.initial_state = state;
    return device_->CreateTexture(desc);
  }

  nrhi::Buffer* Buffer(nrhi::MemoryKind memory, std::uint64_t size) {
    nrhi::BufferDesc desc;
    desc.size = size;
    desc.memory = memory;
    return device_->CreateBuffer(desc);
  }

  std::uint64_t RenderTargetHandle(nrhi::Texture* texture) const {
    // Handle = heap start + descriptor index * increment. The index is widened to 64 bits before
    // the multiplication, as the result is an address-sized value.
    return heaps_.render_target_start +
           std::uint64_t(internal::GetRenderTargetDescriptorIndex(texture)) *
               heaps_.render_target_increment;
  }
  std::uint64_t DepthStencilHandle(nrhi::Texture* texture) const {
    return heaps_.depth_stencil_start +
           std::uint64_t(internal::GetDepthStencilDescriptorIndex(texture)) *
               heaps_.depth_stencil_increment;
  }

  TempDir cache_;
  nrhi::Shader* vertex_shader_ = nullptr;
  nrhi::Shader* pixel_shader_ = nullptr;
  // The test holds its own reference and releases it in TearDown.
  ID3D12Resource* output_ = nullptr;
  nrhi::Texture* output_texture_ = nullptr;
  nrhi::Cmd* cmd_ = nullptr;
  internal::NativeRhiHeaps heaps_;
};

// Calls the operations one group at a time and takes the records after each, so every check
// indexes from 0. The numbers in the comments below follow the groups.
TEST_F(NativeRhiD3D12CmdTest, EachOperationRecordsItsCommand) {
  nrhi::BindingLayout* layout = TexturedLayout(4);
  ASSERT_NE(layout, nullptr);
  nrhi::Pipeline* pipeline = TexturedPipeline(layout);
  ASSERT_NE(pipeline, nullptr);
  nrhi::Texture* color = Texture2D(4, 4, nrhi::TextureDesc::kUsageRenderTarget,
                                   nrhi::ResourceState::kRenderTarget);
  nrhi::Texture* depth = Texture2D(4, 4, nrhi::TextureDesc::kUsageDepthStencil,
                                   nrhi::ResourceState::kDepthWrite);
  nrhi::Texture* cube = Texture2D(8, 8, 0, nrhi::ResourceState::kCopyDest, 3,
                                  nrhi::TextureDesc::kKindCube);
  nrhi::Buffer* buffer = Buffer(nrhi::MemoryKind::kUpload, 4096);
  ASSERT_TRUE(color && depth && cube && buffer);
  const std::uint64_t address = d3d12::GetNativeRhiD3D12Resource(buffer)->GetGPUVirtualAddress();
  // Drops what creating the resources and beginning the frame may have recorded, leaving the
  // stream empty for the first group.
  list().Reset();

  // 0: the view heap alone, then the root signature.
  cmd_->SetBindingLayout(layout);
  std::vector<Record> records = Take();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].command, Command::kSetDescriptorHeaps);
  EXPECT_EQ(records[0].As<List::SetDescriptorHeapsArguments>().view_heap,
            heaps_.shader_visible_view_heap);
  EXPECT_EQ(records[0].As<List::SetDescriptorHeapsArguments>().sampler_heap, nullptr);
  EXPECT_EQ(records[1].command, Command::kSetGraphicsRootSignature);
  EXPECT_NE(records[1].As<ID3D12RootSignature*>(), nullptr);

  // 1: the pipeline; null records nothing.
  cmd_->SetPipeline(pipeline);
  // Recording a null pipeline would replace the bound one, so the single record below must be the
  // first call's.
  cmd_->SetPipeline(nullptr);
  records = Take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].command, Command::kSetPipelineState);
  EXPECT_NE(records[0].As<ID3D12PipelineState*>(), nullptr);

  // 2: the values copied into the command; count 0 records nothing.
  const std::uint32_t values[3] = {0x3F000000, 7, 9};
  // Three values from offset 1 just fit parameter 0, which has four constants: 1 + 3 = 4.
  cmd_->SetRootConstants(0, 3, values, 1);
  cmd_->SetRootConstants(0, 0, values, 0);
  records = Take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].command, Command::kSetGraphicsRoot32BitConstants);
  const auto& constants = records[0].As<List::Root32BitConstantsArguments>();
  EXPECT_EQ(constants.parameter, 0u);
  EXPECT_EQ(constants.count, 3u);
  EXPECT_EQ(constants.destination_offset, 1u);
  EXPECT_EQ(std::memcmp(records[0].Trailing<std::uint32_t, List::Root32BitConstantsArguments>(),
                        values, sizeof(values)),
            0);
  EXPECT_EQ(records[0].words.size(), 3u);  // 12 + 12 bytes

  // 3, 4: GPU address plus offset.
  cmd_->SetConstantBuffer(5, buffer, 256);
  // The bound layout has two parameters, yet 5 and 6 are recorded as given. Unlike root constants,
  // these calls leave the parameter index to the caller.
  cmd_->SetShaderResourceBuffer(6, buffer, 512);
  records = Take();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].command, Command::kSetGraphicsRootConstantBufferView);
  EXPECT_EQ(records[0].As<List::RootAddressArguments>().parameter, 5u);
  EXPECT_EQ(records[0].As<List::RootAddressArguments>().address, address + 256);
  EXPECT_EQ(records[1].command, Command::kSetGraphicsRootShaderResourceView);
  EXPECT_EQ(records[1].As<List::RootAddressArguments>().parameter, 6u);
  EXPECT_EQ(records[1].As<List::RootAddressArguments>().address, address + 512);

  // 5-7: tables; 0 or 9 views record nothing.
  nrhi::TextureView* views[9];
  nrhi::TextureViewDesc cube_view;
  cube_view.kind = nrhi::TextureViewDesc::kKindCube;
  // Nine views are one more than a table may hold; the heap exhaustion test binds tables of eight.
  for (nrhi::TextureView*& view : views) view = device_->CreateTextureView(cube, cube_view);
  cmd_->SetTextureView(1, views[0]);
  cmd_->SetTextureViewPair(2, views[0], views[1]);
  cmd_->SetTextureViews(3, views, 3);
  cmd_->SetTextureViews(4, views, 0);
  cmd_->SetTextureViews(4, views, 9);
  records = Take();
  ASSERT_EQ(records.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].command, Command::kSetGraphicsRootDescriptorTable);
    const auto& table = records[i].As<List::RootAddressArguments>();
    // The three calls used parameters 1, 2 and 3 in that order, so a matching index also shows
    // that the refused calls left nothing in between.
    EXPECT_EQ(table.parameter, i + 1);
    // The table must begin on a descriptor boundary of the shader-visible heap, whichever range
    // was chosen for it.
    EXPECT_EQ((table.address - heaps_.shader_visible_gpu_start) % heaps_.view_increment, 0u);
  }

  // 8: one target and the depth target, either may be absent.
  cmd_->SetRenderTargets(color, depth);
  cmd_->SetRenderTargets(nullptr, nullptr);
  records = Take();
  ASSERT_EQ(records.size(), 2u);
  const auto& targets = records[0].As<List::OMSetRenderTargetsArguments>();
  EXPECT_EQ(records[0].command, Command::kOMSetRenderTargets);
  EXPECT_EQ(targets.render_target_count, 1u);
  EXPECT_EQ(targets.single_handle_to_descriptor_range, 0u);
  EXPECT_EQ(targets.depth_stencil, 1u);
  EXPECT_EQ(targets.render_targets[0], RenderTargetHandle(color));
  EXPECT_EQ(targets.depth_stencil_view, DepthStencilHandle(depth));
  // Two null targets are still recorded, as an explicit unbinding. This differs from a refused
  // texture, which records nothing.
  EXPECT_EQ(records[1].As<List::OMSetRenderTargetsArguments>().render_target_count, 0u);
  EXPECT_EQ(records[1].As<List::OMSetRenderTargetsArguments>().depth_stencil, 0u);

  // 9, 10: clears without rectangles; depth only.
  const float rgba[4] = {0.25f, 0.5f, 0.75f, 1.0f};
  cmd_->ClearColor(color, rgba);
  cmd_->ClearDepth(depth, 0.5f);
  records = Take();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].command, Command::kClearRenderTargetView);
  EXPECT_EQ(records[0].As<List::ClearRenderTargetViewArguments>().handle,
            RenderTargetHandle(color));
  // Compares the 16 bytes of the four floats, so the colour has to pass through without any
  // conversion.
  EXPECT_EQ(std::memcmp(records[0].As<List::ClearRenderTargetViewArguments>().color, rgba, 16),
            0);
  EXPECT_EQ(records[0].As<List::ClearRenderTargetViewArguments>().rect_count, 0u);
  EXPECT_EQ(records[1].command, Command::kClearDepthStencilView);
  const auto& clear_depth = records[1].As<List::ClearDepthStencilViewArguments>();
  EXPECT_EQ(clear_depth.handle, DepthStencilHandle(depth));
  EXPECT_EQ(clear_depth.clear_flags, std::uint32_t(D3D12_CLEAR_FLAG_DEPTH));
  EXPECT_EQ(clear_depth.depth, 0.5f);
  EXPECT_EQ(clear_depth.stencil, 0u);
  EXPECT_EQ(clear_depth.rect_count, 0u);

  // 11, 12.
  cmd_->SetViewport({1, 2, 30, 40, 0.25f, 0.75f});
  cmd_->SetScissor({3, 4, 50, 60});
  records = Take();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].command, Command::kRSSetViewport);
  const auto& viewport = records[0].As<D3D12_VIEWPORT>();
  EXPECT_EQ(viewport.TopLeftX, 1.0f);
  EXPECT_EQ(viewport.TopLeftY, 2.0f);
  EXPECT_EQ(viewport.Width, 30.0f);
  EXPECT_EQ(viewport.Height, 40.0f);
  EXPECT_EQ(viewport.MinDepth, 0.25f);
  EXPECT_EQ(viewport.MaxDepth, 0.75f);
  EXPECT_EQ(records[1].command, Command::kRSSetScissorRect);
  const auto& scissor = records[1].As<D3D12_RECT>();
  EXPECT_EQ(scissor.left, 3);
  EXPECT_EQ(scissor.top, 4);
  // The scissor's last two numbers are edges, so right is 50 and not 3 + 50. The viewport's 30 and
  // 40 above are a width and a height.
  EXPECT_EQ(scissor.right, 50);
  EXPECT_EQ(scissor.bottom, 60);

  // 13, 14: slot 0, one view; indices are 16-bit.
  cmd_->SetVertexBuffer(buffer, 16, 48, 12);
  // Offset 8 and size 32 describe 16 indices. The vertex buffer call above takes offset, size and
  // stride: 48 bytes at 12 each are 4 vertices.
  cmd_->SetIndexBuffer(buffer, 8, 32);
  records = Take();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].command, Command::kIASetVertexBuffers);
  EXPECT_EQ(records[0].As<List::IASetVertexBuffersArguments>().start_slot, 0u);
  EXPECT_EQ(records[0].As<List::IASetVertexBuffersArguments>().view_count, 1u);
  const D3D12_VERTEX_BUFFER_VIEW* vertex_view =
      records[0].Trailing<D3D12_VERTEX_BUFFER_VIEW, List::IASetVertexBuffersArguments>();
  EXPECT_EQ(vertex_view->BufferLocation, address + 16);
  EXPECT_EQ(vertex_view->SizeInBytes, 48u);
  EXPECT_EQ(vertex_view->StrideInBytes, 12u);
  EXPECT_EQ(records[1].command, Command::kIASetIndexBuffer);
  EXPECT_EQ(records[1].As<D3D12_INDEX_BUFFER_VIEW>().BufferLocation, address + 8);
  EXPECT_EQ(records[1].As<D3D12_INDEX_BUFFER_VIEW>().SizeInBytes, 32u);
  EXPECT_EQ(records[1].As<D3D12_INDEX_BUFFER_VIEW>().Format, DXGI_FORMAT_R16_UINT);

  // 15: 1 is a strip, anything else a list.
  for (std::uint32_t topology : {1u, 0u, 7u}) cmd_->SetPrimitiveTopology(topology);
  records = Take();
  ASSERT_EQ(records.size(), 3u);
  const std::uint32_t expected_topologies[] = {D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP,
                                               D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST,
                                               D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i].command, Command::kIASetPrimitiveTopology);
    EXPECT_EQ(records[i].As<std::uint32_t>(), expected_topologies[i]);
  }

  // 16, 17: one instance each.
  cmd_->Draw(3, 2);
  // The base vertex is negative to show that its sign survives recording.
  cmd_->DrawIndexed(6, 1, -2);
  records = Take();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].command, Command::kDrawInstanced);
  const auto& draw = records[0].As<List::DrawInstancedArguments>();
  EXPECT_EQ(draw.vertex_count_per_instance, 3u);
  EXPECT_EQ(draw.instance_count, 1u);
  EXPECT_EQ(draw.start_vertex, 2u);
  EXPECT_EQ(draw.start_instance, 0u);
  EXPECT_EQ(records[1].command, Command::kDrawIndexedInstanced);
  const auto& indexed = records[1].As<List::DrawIndexedInstancedArguments>();
  EXPECT_EQ(indexed.index_count_per_instance, 6u);
  EXPECT_EQ(indexed.instance_count, 1u);
  EXPECT_EQ(indexed.start_index, 1u);
  EXPECT_EQ(indexed.base_vertex, -2);
  EXPECT_EQ(indexed.start_instance, 0u);

  // 18: cube face 2, mip 1 of 3 mips is subresource 7; 19: the reverse.
  cmd_->CopyBufferToTexture(cube, 1, 2, buffer, 1024, 256, 4, 4, 1);
  // Takes 4 x 4 texels from subresource 0 and writes rows of 512 bytes from offset 2048. D3D12
  // wants row pitches in multiples of 256 and placed offsets in multiples of 512, which these
  // numbers satisfy.
  cmd_->CopyTextureToBuffer(buffer, 2048, 512, color, 0, 4, 4);
  records = Take();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].command, Command::kCopyTextureRegion);
  const auto& upload = records[0].As<List::CopyTextureRegionArguments>();
  EXPECT_EQ(upload.destination.pResource, d3d12::GetNativeRhiD3D12Resource(cube));
  EXPECT_EQ(upload.destination.Type, D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX);
  // Subresource = face * mip count + mip, here 2 * 3 + 1 = 7. Mip 1 of the 8x8 cube is 4x4, which
  // is why the copy covers that size.
  EXPECT_EQ(upload.destination.SubresourceIndex, 7u);
  EXPECT_EQ(upload.x, 0u);
  EXPECT_EQ(upload.y, 0u);
  EXPECT_EQ(upload.z, 0u);
  EXPECT_EQ(upload.source.pResource, d3d12::GetNativeRhiD3D12Resource(buffer));
  EXPECT_EQ(upload.source.Type, D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT);
  EXPECT_EQ(upload.source.PlacedFootprint.Offset, 1024u);
  EXPECT_EQ(upload.source.PlacedFootprint.Footprint.Format, DXGI_FORMAT_R8G8B8A8_UNORM);
  EXPECT_EQ(upload.source.PlacedFootprint.Footprint.Width, 4u);
  EXPECT_EQ(upload.source.PlacedFootprint.Footprint.Height, 4u);
  EXPECT_EQ(upload.source.PlacedFootprint.Footprint.Depth, 1u);
  EXPECT_EQ(upload.source.PlacedFootprint.Footprint.RowPitch, 256u);
  // No source box: the whole footprint is copied, so its width and height alone decide the extent.
  EXPECT_EQ(upload.has_box, 0u);
  const auto& readback = records[1].As<List::CopyTextureRegionArguments>();
  EXPECT_EQ(readback.destination.pResource, d3d12::GetNativeRhiD3D12Resource(buffer));
  EXPECT_EQ(readback.destination.Type, D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT);
  EXPECT_EQ(readback.destination.PlacedFootprint.Offset, 2048u);
  EXPECT_EQ(readback.destination.PlacedFootprint.Footprint.RowPitch, 512u);
  EXPECT_EQ(readback.destination.PlacedFootprint.Footprint.Depth, 1u);
  EXPECT_EQ(readback.source.pResource, d3d12::GetNativeRhiD3D12Resource(color));
  EXPECT_EQ(readback.source.SubresourceIndex, 0u);
  EXPECT_EQ(readback.has_box, 0u);

  // 20, 21: transitions are queued; equal states queue nothing; state 7 is
  // the output's resting state.
  cmd_->TransitionTexture(color, nrhi::ResourceState::kRenderTarget,
                          nrhi::ResourceState::kCopySource);
  // D3D12 rejects a transition whose two states are equal, so this call must not reach the queue.
  cmd_->TransitionTexture(color, nrhi::ResourceState::kCopySource,
                          nrhi::ResourceState::kCopySource);
  cmd_->TransitionTexture(output_texture_, nrhi::ResourceState::kGuestOutput,
                          nrhi::ResourceState::kRenderTarget);
  EXPECT_TRUE(Take().empty());
  // The queue belongs to the processor and not to the stream, which is why Take saw nothing. Until
  // FlushBarriers the GPU would still see the old states.
  EXPECT_EQ(processor_->pending_barrier_count(), 2u);
  cmd_->FlushBarriers();
  // The second flush finds an empty queue and must record no barrier command of zero length; one
  // record is expected for both calls.
  cmd_->FlushBarriers();
  records = Take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].command, Command::kResourceBarrier);
  // Fatal on a wrong count, because the barrier array after the header is read up to index 1.
  ASSERT_EQ(records[0].As<List::ResourceBarrierArguments>().count, 2u);
  const D3D12_RESOURCE_BARRIER* barriers =
      records[0].Trailing<D3D12_RESOURCE_BARRIER, List::ResourceBarrierArguments>();
  EXPECT_EQ(barriers[0].Transition.pResource, d3d12::GetNativeRhiD3D12Resource(color));
  EXPECT_EQ(barriers[0].Transition.StateBefore, D3D12_RESOURCE_STATE_RENDER_TARGET);
  EXPECT_EQ(barriers[0].Transition.StateAfter, D3D12_RESOURCE_STATE_COPY_SOURCE);
  EXPECT_EQ(barriers[0].Transition.Subresource, D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES);
  EXPECT_EQ(barriers[1].Transition.pResource, output_);
  // The guest output state maps to PIXEL_SHADER_RESOURCE, so the first barrier of a frame must
  // start from there.
  EXPECT_EQ(barriers[1].Transition.StateBefore, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
  EXPECT_EQ(barriers[1].Transition.StateAfter, D3D12_RESOURCE_STATE_RENDER_TARGET);

  // 22: timing records nothing of its own.
  cmd_->SetGpuTimestampBucket(0);
  cmd_->SetGpuTimestampBucket(10);
  EXPECT_TRUE(Take().empty());

  // The views refer to the cube and are destroyed before it.
  for (nrhi::TextureView* view : views) device_->DestroyTextureView(view);
  device_->DestroyPipeline(pipeline);
  for (nrhi::Texture* texture : {color, depth, cube}) device_->DestroyTexture(texture);
  device_->DestroyBuffer(buffer);
}

TEST_F(NativeRhiD3D12CmdTest, RootConstantsOutsideTheParameterAreRefused) {
  nrhi::BindingLayout* layout = TexturedLayout(4);
  ASSERT_NE(layout, nullptr);
  const std::uint32_t values[8] = {};
  // Created before the first refused call, which comes ahead of any layout and belongs to the five
  // counted below.
  LogCapture log;
  // No layout bound in this frame yet.
  cmd_->SetRootConstants(0, 1, values, 0);
  cmd_->SetBindingLayout(layout);
  // Removes the heap and root signature records, so the one record expected at the end is the call
  // that fits.
  list().Reset();
  cmd_->SetRootConstants(0, 4, values, 0);  // fits
  cmd_->SetRootConstants(0, 4, values, 1);  // one past
  // In 32 bits 0xFFFFFFFF + 1 wraps to 0, so a check that adds offset and count would accept this.
  // The refusal shows that the bound holds against wrapping.
  cmd_->SetRootConstants(0, 1, values, 0xFFFFFFFFu);
  cmd_->SetRootConstants(1, 1, values, 0);  // a table
  cmd_->SetRootConstants(2, 1, values, 0);  // no such parameter
  EXPECT_EQ(Take().size(), 1u);
  // The five are: no layout, one value past the end, the wrapping offset, the table parameter and
  // the missing parameter.
  EXPECT_EQ(log.Count(spdlog::level::err, "nrhi-d3d12: root constants refused"), 5);
}

TEST_F(NativeRhiD3D12CmdTest, TexturesWithoutTargetDescriptorsAreRefusedAsTargets) {
  nrhi::Texture* plain = Texture2D(4, 4, 0, nrhi::ResourceState::kCopyDest);
  nrhi::Texture* color = Texture2D(4, 4, nrhi::TextureDesc::kUsageRenderTarget,
                                   nrhi::ResourceState::kRenderTarget);
  ASSERT_TRUE(plain && color);
  list().Reset();
  LogCapture log;
  const float rgba[4] = {};
  cmd_->SetRenderTargets(plain, nullptr);
  // The colour target is usable, but the call as a whole is refused. Recording half of it would
  // leave the draw with targets the caller did not ask for.
  cmd_->SetRenderTargets(color, color);  // a colour texture as depth
  cmd_->ClearColor(plain, rgba);
  cmd_->ClearDepth(color, 1.0f);
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(log.Count(spdlog::level::err, "nrhi-d3d12: texture 4x4 has no render-target descriptor"),
            2);
  // Each message appears twice: once from SetRenderTargets and once from the matching clear.
  EXPECT_EQ(log.Count(spdlog::level::err, "nrhi-d3d12: texture 4x4 has no depth-stencil descriptor"),
            2);
  // A refusal leaves no lasting state; the next valid call records normally.
  cmd_->SetRenderTargets(color, nullptr);
  EXPECT_EQ(Take().size(), 1u);
  device_->DestroyTexture(plain);
  device_->DestroyTexture(color);
}

TEST_F(NativeRhiD3D12CmdTest, TheOutputTextureIsNotTheCallersToDestroy) {
  LogCapture log;
  device_->DestroyTexture(output_texture_);
  EXPECT_EQ(log.Count(spdlog::level::err, "nrhi-d3d12: the output texture is not the caller's"),
            1);
  // The refused destroy must not queue a release, which would take the resource away from the
  // frame still using it.
  EXPECT_EQ(internal::GetNativeRhiCounts(device_).deferred_releases, 0u);
  nrhi::Texture* again = nullptr;
  BeginFrame(output_, 8, 8, &again);
  // The same texture object comes back for the same resource, so the pointer from the first frame
  // remains good.
  EXPECT_EQ(again, output_texture_);
  EXPECT_EQ(again->GetWidth(), 8u);
}

TEST_F(NativeRhiD3D12CmdTest, TablesAreBoundOnceAndCachedByTheirViews) {
  nrhi::BindingLayout* layout = TexturedLayout(4);
  nrhi::Texture* texture = Texture2D(2, 2, 0, nrhi::ResourceState::kPixelShaderRead);
  ASSERT_TRUE(layout && texture);
  // Both views have the same texture and description but are separate objects. The cache treats
  // them as different keys.
  nrhi::TextureView* a = device_->CreateTextureView(texture, {});
  nrhi::TextureView* b = device_->CreateTextureView(texture, {});
  cmd_->SetBindingLayout(layout);
  list().Reset();
  cmd_->SetTextureView(1, a);
  cmd_->SetTextureView(1, a);
  // The second call names the table already bound to parameter 1, so it records nothing.
  EXPECT_EQ(Take().size(), 1u);
  // After SetBindingLayout the same call binds again, from the cache.
  cmd_->SetBindingLayout(layout);
  list().Reset();
  cmd_->SetTextureView(1, a);
  EXPECT_EQ(Take().size(), 1u);
  // Binding again after the layout change added a command but no entry: the descriptors were found
  // by their view and not written twice.
  EXPECT_EQ(internal::GetNativeRhiCounts(device_).table_cache_entries, 1u);

  // (A, B) and then (A) on one parameter: two entries, two ranges.
  cmd_->SetTextureViewPair(3, a, b);
  cmd_->SetTextureViews(3, &a, 1);
  std::vector<Record> records = Take();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].As<List::RootAddressArguments>().address,
            records[1].As<List::RootAddressArguments>().address);
  // The table (A) on parameter 3 is the entry made earlier on parameter 1, so the parameter is not
  // part of the key. The pair (A, B) is the second entry.
  EXPECT_EQ(internal::GetNativeRhiCounts(device_).table_cache_entries, 2u);
  // A null first view binds nothing.
  nrhi::TextureView* null_first[2] = {nullptr, b};
  cmd_->SetTextureViews(4, null_first, 2);
  EXPECT_TRUE(Take().empty());

  // Destroying A drops both entries at the next frame begin.
  device_->DestroyTextureView(a);
  // Entries outlive the destroy call, because commands recorded in this frame may still refer to
  // their descriptors.
  EXPECT_EQ(internal::GetNativeRhiCounts(device_).table_cache_entries, 2u);
  NextFrame();
  EXPECT_EQ(internal::GetNativeRhiCounts(device_).table_cache_entries, 0u);
  device_->DestroyTextureView(b);
  device_->DestroyTexture(texture);
}

TEST_F(NativeRhiD3D12CmdTest, AnExhaustedShaderVisibleHeapKeepsThePreviousTable) {
  nrhi::BindingLayout* layout = TexturedLayout(4);
  nrhi::Texture* texture = Texture2D(2, 2, 0, nrhi::ResourceState::kPixelShaderRead);
  ASSERT_TRUE(layout && texture);
  std::vector<nrhi::TextureView*> views;
  for (int i = 0; i < 16; ++i) views.push_back(device_->CreateTextureView(texture, {}));
  cmd_->SetBindingLayout(layout);
  // 4096 distinct ranges of eight fill the 32768 descriptors.
  nrhi::TextureView* combination[8];
  // Combination n: its four hexadecimal digits pick the first four views,
  // the last four are fixed.
  auto make = [&](std::uint32_t n) {
    // Four bits pick a view: n = 0x123 gives views 3, 2, 1 and 0 for the first four places.
    // Distinct n below 65536 therefore give distinct keys.
    for (std::uint32_t digit = 0; digit < 4; ++digit) {
      combination[digit] = views[(n >> (4 * digit)) & 15];
      combination[4 + digit] = views[digit];
    }
  };
  // 4096 tables of 8 descriptors make 32768, the full heap. All of them stay live, as no view is
  // destroyed and no frame begins meanwhile.
  for (std::uint32_t n = 0; n < 4096; ++n) {
    make(n);
    cmd_->SetTextureViews(1, combination, 8);
  }
  EXPECT_EQ(internal::GetNativeRhiCounts(device_).table_cache_entries, 4096u);
  list().Reset();
  LogCapture log;
  // 4096 is 0x1000, the first number with a nonzero fourth digit, so this combination is new and
  // needs a range of its own.
  make(4096);
  cmd_->SetTextureViews(1, combination, 8);
  EXPECT_EQ(log.Count(spdlog::level::err, "nrhi-d3d12: shader-visible view heap exhausted"), 1);
  EXPECT_TRUE(Take().empty());
  // The parameter keeps its table: binding the last one again records
  // nothing.
  make(4095);
  cmd_->SetTextureViews(1, combination, 8);
  // 4095 was the last table bound. An empty stream shows that the failed call did not disturb the
  // record of what is bound.
  EXPECT_TRUE(Take().empty());
  for (nrhi::TextureView* view : views) device_->DestroyTextureView(view);
  device_->DestroyTexture(texture);
}

TEST_F(NativeRhiD3D12CmdTest, TimingBucketsMapToTheProcessors) {
  // One bucket change and the processor calls it should cause. A begin carries the processor's
  // bucket number, an end the slot returned by the begin it closes.
  struct Step {
    std::uint8_t bucket;
    std::vector<NativeTestCommandProcessor::TimingCall> calls;
  };
  // Slots are handed out from 100.
  const Step steps[] = {
      {3, {{true, 20}}},
      {10, {{false, 100}}},
      {10, {}},
      {12, {{true, 16}}},
      {0, {{false, 101}, {true, 17}}},
      {9, {{false, 102}, {true, 26}}},
      {255, {{false, 103}, {true, 16}}},
  };
  // How many processor calls earlier steps account for; the list keeps growing, so each step looks
  // only at what came after.
  std::size_t seen = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(static_cast<int>(step.bucket));
    // Buckets 0 to 9 map to 17 to 26, so 3 becomes 20. 10 closes the open timing without starting
    // another, and closing twice does nothing. 12 and 255 both map to 16.
    cmd_->SetGpuTimestampBucket(step.bucket);
    const auto& calls = processor_->timing_calls();
    // Fatal, because the loop below indexes the new calls by the expected count.
    ASSERT_EQ(calls.size() - seen, step.calls.size());
    for (std::size_t i = 0; i < step.calls.size(); ++i) {
      EXPECT_EQ(calls[seen + i].begin, step.calls[i].begin);
      EXPECT_EQ(calls[seen + i].value, step.calls[i].value);
    }
    seen = calls.size();
  }
  // A frame begin forgets the open timing without ending it.
  NextFrame();
  cmd_->SetGpuTimestampBucket(10);
  // Bucket 10 would normally end the timing opened by the last step. No new call shows that the
  // frame begin dropped it.
  EXPECT_EQ(processor_->timing_calls().size(), seen);
}

// ---------------------------------------------------------------------------
// Pixels.

class NativeRhiD3D12PixelTest : public NativeRhiD3D12CmdTest {
 protected:
  // Reads a 4-byte-per-pixel target back (rows of 256 bytes).
  std::vector<std::uint32_t> ReadBack(nrhi::Texture* target, std::uint32_t width,
                                      std::uint32_t height) {
    // Rows are 256 bytes apart, so a target may be up to 64 pixels wide. The bytes after each
    // row's pixels are padding and are skipped on reading.
    nrhi::Buffer* readback = Buffer(nrhi::MemoryKind::kReadback, 256 * height);
    EXPECT_NE(readback, nullptr);
    if (!readback) return {};
    // Expects the target in the render target state and leaves it in the copy source state. A test
    // that draws to it again has to move it back first.
    cmd_->TransitionTexture(target, nrhi::ResourceState::kRenderTarget,
                            nrhi::ResourceState::kCopySource);
    cmd_->FlushBarriers();
    cmd_->CopyTextureToBuffer(readback, 0, 256, target, 0, width, height);
    // The copy runs when the submission ends. After this the frame is over, and further recording
    // needs NextFrame.
    EXPECT_TRUE(processor_->EndSubmission());
    // The submission just ended is the one before the current one; it must have completed before
    // the buffer is read.
    EXPECT_GE(device_->GetCompletedSubmission(), device_->GetCurrentSubmission() - 1);
    // Has to come before the read, so that the CPU sees what the GPU wrote.
    device_->InvalidateBufferRange(readback, 0, 256 * height);
    const auto* bytes = static_cast<const std::uint8_t*>(device_->MapBuffer(readback));
    std::vector<std::uint32_t> pixels;
    // If mapping failed the result stays empty, which the callers catch by asserting the size.
    for (std::uint32_t y = 0; bytes && y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        std::uint32_t pixel;
        std::memcpy(&pixel, bytes + 256 * y + 4 * x, 4);
        pixels.push_back(pixel);
      }
    }
    device_->DestroyBuffer(readback);
    return pixels;
  }

  // A 2x2 RGBA8 texture with the given texels, uploaded this submission.
  nrhi::Texture* UploadTexture(const std::uint32_t texels[4]) {
    nrhi::Texture* texture = Texture2D(2, 2, 0, nrhi::ResourceState::kCopyDest);
    // Two rows at the 256-byte pitch. Each row holds two texels, 8 bytes, so the second row is
    // written at byte 256.
    nrhi::Buffer* upload = Buffer(nrhi::MemoryKind::kUpload, 512);
    auto* bytes = static_cast<std::uint8_t*>(device_->MapBuffer(upload));
    std::memcpy(bytes, texels, 8);
    std::memcpy(bytes + 256, texels + 2, 8);
    device_->UnmapBuffer(upload);
    cmd_->CopyBufferToTexture(texture, 0, 0, upload, 0, 256, 2, 2, 1);
    cmd_->TransitionTexture(texture, nrhi::ResourceState::kCopyDest,
                            nrhi::ResourceState::kPixelShaderRead);
    // The transition must be flushed before a draw samples the texture; merely queued, it would
    // leave the texture in the copy state.
    cmd_->FlushBarriers();
    device_->DestroyBuffer(upload);  // released once the copy has run
    return texture;
  }

  static std::uint32_t Scaled(std::uint32_t texel, float scale) {
    std::uint32_t out = 0;
    for (int c = 0; c < 4; ++c) {
      // Works out on the CPU what the pixel shader should produce, one channel at a time. A byte
      // of 200 at scale 0.5 becomes 100, so 0xFE0000C8 gives 0x7F000064.
      const float value = float((texel >> (8 * c)) & 0xFF) / 255.0f * scale;
      // Adding 0.5 rounds to the nearest integer. Nothing is clamped, so a scale above 1 could
      // spill into the next channel.
      out |= std::uint32_t(value * 255.0f + 0.5f) << (8 * c);
    }
    return out;
  }
};

TEST_F(NativeRhiD3D12PixelTest, AClearedTargetReadsBackTheClearColour) {
  nrhi::Texture* target = Texture2D(4, 4, nrhi::TextureDesc::kUsageRenderTarget,
                                    nrhi::ResourceState::kRenderTarget);
  ASSERT_NE(target, nullptr);
  const float rgba[4] = {0.2f, 0.4f, 0.6f, 1.0f};
  cmd_->ClearColor(target, rgba);
  const std::vector<std::uint32_t> pixels = ReadBack(target, 4, 4);
  ASSERT_EQ(pixels.size(), 16u);
  // 0.2, 0.4 and 0.6 of 255 are 51, 102 and 153, or 0x33, 0x66 and 0x99. Red is in the lowest
  // byte.
  for (std::uint32_t pixel : pixels) EXPECT_EQ(pixel, 0xFF996633u);
  device_->DestroyTexture(target);
}

TEST_F(NativeRhiD3D12PixelTest, TheTexturedTriangleScalesItsTexels) {
  nrhi::BindingLayout* layout = TexturedLayout(4);
  nrhi::Pipeline* pipeline = TexturedPipeline(layout);
  ASSERT_NE(pipeline, nullptr);
  // Four different texels, so a swapped row or column shows. The channel values are even, so
  // halving them leaves no rounding tie that a GPU could settle differently.
  const std::uint32_t texels[4] = {0xFE0000C8u, 0xFE00C800u, 0xFEC80000u, 0xFE646464u};
  nrhi::Texture* texture = UploadTexture(texels);
  nrhi::TextureView* view = device_->CreateTextureView(texture, {});
  nrhi::Texture* target = Texture2D(2, 2, nrhi::TextureDesc::kUsageRenderTarget,
                                    nrhi::ResourceState::kRenderTarget);
  ASSERT_TRUE(texture && view && target);
  const float clear[4] = {0, 0, 0, 0};
  cmd_->ClearColor(target, clear);
  // The layout goes first: root constants are refused without one, and tables have to be bound
  // again after it.
  cmd_->SetBindingLayout(layout);
  cmd_->SetPipeline(pipeline);
  const float scale[4] = {0.5f, 0, 0, 0};
  cmd_->SetRootConstants(0, 4, scale, 0);
  cmd_->SetTextureView(1, view);
  cmd_->SetRenderTargets(target, nullptr);
  // The viewport matches the 2x2 texture, so each pixel centre falls on one texel centre.
  cmd_->SetViewport({0, 0, 2, 2, 0, 1});
  cmd_->SetScissor({0, 0, 2, 2});
  cmd_->SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleList);
  // No vertex buffer is set; the vertex shader makes the covering triangle from three vertices by
  // itself.
  cmd_->Draw(3, 0);
  const std::vector<std::uint32_t> pixels = ReadBack(target, 2, 2);
  ASSERT_EQ(pixels.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pixels[i], Scaled(texels[i], 0.5f));
  }
  device_->DestroyTextureView(view);
  device_->DestroyPipeline(pipeline);
  device_->DestroyTexture(texture);
  device_->DestroyTexture(target);
}

TEST_F(NativeRhiD3D12PixelTest, ConstantsInABufferKeepEachDrawsValues) {
  // 52 root constants: the 20 at b0 live in a root constant buffer.
  nrhi::BindingLayout* layout = TexturedLayout(20, 32);
  ASSERT_NE(layout, nullptr);
  internal::NativeRhiRootParameter parameters[12];
  ASSERT_EQ(internal::GetNativeRhiRootParameters(layout, parameters), 3u);
  // The test is pointless if both blocks are plain root constants, so the placement is asserted
  // first: b0 in a buffer, b1 directly in the root signature.
  ASSERT_TRUE(parameters[0].constants_in_buffer);
  ASSERT_FALSE(parameters[2].constants_in_buffer);
  nrhi::Pipeline* pipeline = TexturedPipeline(layout);
  ASSERT_NE(pipeline, nullptr);
  const std::uint32_t texels[4] = {0xFE0000C8u, 0xFE00C800u, 0xFEC80000u, 0xFE646464u};
  nrhi::Texture* texture = UploadTexture(texels);
  nrhi::TextureView* view = device_->CreateTextureView(texture, {});
  nrhi::Texture* target = Texture2D(4, 2, nrhi::TextureDesc::kUsageRenderTarget,
                                    nrhi::ResourceState::kRenderTarget);
  ASSERT_TRUE(texture && view && target);

  std::set<std::uint64_t> slices;
  // 300 frames with two draws each ask for 600 slices. At 256 bytes apiece a 64 KiB page holds
  // 256, so without reuse a third page would be needed.
  const std::uint32_t kFrames = 300;
  for (std::uint32_t frame = 0; frame < kFrames; ++frame) {
    // SetUp has already begun the first frame.
    if (frame) NextFrame();
    if (frame) {
      // Every pass ends with the target in the copy source state, so all but the first have to
      // bring it back.
      cmd_->TransitionTexture(target, nrhi::ResourceState::kCopySource,
                              nrhi::ResourceState::kRenderTarget);
      cmd_->FlushBarriers();
    }
    cmd_->SetBindingLayout(layout);
    cmd_->SetPipeline(pipeline);
    cmd_->SetTextureView(1, view);
    cmd_->SetRenderTargets(target, nullptr);
    cmd_->SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleList);
    const std::uint32_t b1[32] = {};
    cmd_->SetRootConstants(2, 32, b1, 0);
    for (int half = 0; half < 2; ++half) {
      const float scale = half ? 1.0f : 0.5f;
      // Both draws write the same constant of the same parameter. The second must get a new slice;
      // overwriting the first would change a draw that has not run yet.
      cmd_->SetRootConstants(0, 1, &scale, 0);  // the rest of the 20 stay 0
      cmd_->SetViewport({2.0f * half, 0, 2, 2, 0, 1});
      cmd_->SetScissor({2 * half, 0, 2 * half + 2, 2});
      cmd_->Draw(3, 0);
    }
    // Reads the stream without resetting it, because the commands still have to run when the
    // submission ends.
    for (const Record& record : Records(list())) {
      if (record.command == Command::kSetGraphicsRootConstantBufferView) {
        EXPECT_EQ(record.As<List::RootAddressArguments>().parameter, 0u);
        slices.insert(record.As<List::RootAddressArguments>().address);
      }
    }
    if (frame + 1 < kFrames) {
      // Only the last frame is read back; the others just complete.
      cmd_->TransitionTexture(target, nrhi::ResourceState::kRenderTarget,
                              nrhi::ResourceState::kCopySource);
      cmd_->FlushBarriers();
      ASSERT_TRUE(processor_->EndSubmission());
    }
  }
  const std::vector<std::uint32_t> pixels = ReadBack(target, 4, 2);
  ASSERT_EQ(pixels.size(), 8u);
  for (std::uint32_t y = 0; y < 2; ++y) {
    for (std::uint32_t x = 0; x < 4; ++x) {
      SCOPED_TRACE(testing::Message() << x << ", " << y);
      // Each half shows the whole 2x2 texture, so the column repeats with x % 2. The halves differ
      // in scale alone, and a left half at full brightness would mean the draws shared constants.
      const std::uint32_t texel = texels[y * 2 + x % 2];
      EXPECT_EQ(pixels[y * 4 + x], Scaled(texel, x < 2 ? 0.5f : 1.0f));
    }
  }
  // 600 slices were asked for; completed pages came back and were reused.
  EXPECT_LT(slices.size(), 600u);
  EXPECT_LE(slices.size(), 512u) << "two 64 KiB pages of 256-byte slices at most";
  device_->DestroyTextureView(view);
  device_->DestroyPipeline(pipeline);
  device_->DestroyTexture(texture);
  device_->DestroyTexture(target);
}

TEST_F(NativeRhiD3D12PixelTest, RetiredRangesAreReusedByTheirLength) {
  // 20,000 distinct pairs over 100 frames: 40,000 descriptors in all, more
  // than the shader-visible heap holds, unless retired pairs are reused.
  nrhi::BindingLayout* layout = TexturedLayout(4);
  nrhi::Texture* texture = Texture2D(2, 2, 0, nrhi::ResourceState::kPixelShaderRead);
  ASSERT_TRUE(layout && texture);
  LogCapture log;
  for (int frame = 0; frame < 100; ++frame) {
    NextFrame();
    cmd_->SetBindingLayout(layout);
    std::vector<nrhi::TextureView*> views;
    for (int pair = 0; pair < 200; ++pair) {
      // New views each time, so no pair is ever found in the cache and each needs two fresh
      // descriptors.
      nrhi::TextureView* first = device_->CreateTextureView(texture, {});
      nrhi::TextureView* second = device_->CreateTextureView(texture, {});
      ASSERT_TRUE(first && second);
      cmd_->SetTextureViewPair(1, first, second);
      views.push_back(first);
      views.push_back(second);
    }
    // Destroyed after being bound, so their table entries can retire once this frame's work is
    // done. Destroying them earlier would leave nothing to bind.
    for (nrhi::TextureView* view : views) device_->DestroyTextureView(view);
    list().Reset();  // nothing drawn: no need to replay the bindings
    // Ending the submission lets it complete, after which the next frame begin can hand out the
    // retired ranges again.
    ASSERT_TRUE(processor_->EndSubmission());
  }
  EXPECT_EQ(log.Count("heap exhausted"), 0);
  device_->DestroyTexture(texture);
}

// Depth-tested draws with and without depth writes on one depth target, as
// a scene draws its opaque and then its blended geometry: the ones that
// write no depth test against what the others wrote, and validation stays
// silent although the caller never moves the target out of depth-write.
TEST_F(NativeRhiD3D12PixelTest, DrawsThatTestButWriteNoDepthKeepTheWrittenDepth) {
  nrhi::BindingLayout* layout = TexturedLayout(4);
  auto depth_pipeline = [&](bool write) {
    nrhi::GraphicsPipelineDesc desc;
    desc.binding_layout = layout;
    desc.vertex_shader = vertex_shader_;
    desc.pixel_shader = pixel_shader_;
    desc.color_format = nrhi::Format::RGBA8_UNORM;
    desc.depth_format = nrhi::Format::D32_FLOAT;
    desc.depth_test = true;
    desc.depth_write = write;
    // Strictly less: a fragment at the stored depth fails. The depths used below therefore all
    // differ.
    desc.depth_compare = nrhi::GraphicsPipelineDesc::kCompareLess;
    return device_->CreateGraphicsPipeline(desc);
  };
  nrhi::Pipeline* writing = depth_pipeline(true);
  nrhi::Pipeline* non_writing = depth_pipeline(false);
  // With white texels the colour equals the scale, so every pixel tells which draw reached it
  // last.
  const std::uint32_t white[4] = {~0u, ~0u, ~0u, ~0u};
  nrhi::Texture* texture = UploadTexture(white);
  nrhi::TextureView* view = device_->CreateTextureView(texture, {});
  nrhi::Texture* target =
      Texture2D(4, 2, nrhi::TextureDesc::kUsageRenderTarget, nrhi::ResourceState::kRenderTarget);
  nrhi::Texture* depth =
      Texture2D(4, 2, nrhi::TextureDesc::kUsageDepthStencil, nrhi::ResourceState::kDepthWrite);
  nrhi::Buffer* depth_readback = Buffer(nrhi::MemoryKind::kReadback, 256 * 2);
  ASSERT_TRUE(layout && writing && non_writing && texture && view && target && depth &&
              depth_readback);

  struct Step {
    bool write;
    float depth;  // the viewport's, so every fragment has it
    // Columns run from first_column up to but not including end_column.
    int first_column;
    int end_column;
    float scale;
  };
  auto draw = [&](const Step& step) {
    cmd_->SetPipeline(step.write ? writing : non_writing);
    const float constants[4] = {step.scale, 0, 0, 0};
    cmd_->SetRootConstants(0, 4, constants, 0);
    // Minimum and maximum depth are equal, so whatever depth the vertex shader gives is mapped to
    // this one value.
    cmd_->SetViewport({float(step.first_column), 0, float(step.end_column - step.first_column), 2,
                       step.depth, step.depth});
    cmd_->Draw(3, 0);
  };
  auto begin = [&] {
    const float clear[4] = {0, 0, 0, 0};
    // Clears colour only. Depth is left to the caller, because the second frame has to start from
    // the depth kept from the first.
    cmd_->ClearColor(target, clear);
    cmd_->SetBindingLayout(layout);
    cmd_->SetTextureView(1, view);
    cmd_->SetRenderTargets(target, depth);
    cmd_->SetScissor({0, 0, 4, 2});
    cmd_->SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleList);
  };
  auto expect_columns = [](const std::vector<std::uint32_t>& pixels,
                           const std::uint32_t(&columns)[4]) {
    ASSERT_EQ(pixels.size(), 8u);
    for (std::uint32_t i = 0; i < 8; ++i) {
      SCOPED_TRACE(testing::Message() << "pixel " << i % 4 << ", " << i / 4);
      EXPECT_EQ(pixels[i], columns[i % 4]);
    }
  };

  // Depth 1 everywhere; columns 0-1 written at 0.5.
  begin();
  cmd_->ClearDepth(depth, 1.0f);
  const Step first_frame[] = {
      {true, 0.5f, 0, 2, 1.0f},
      // Kept where 0.5 was written; writes no 0.7 elsewhere...
      {false, 0.7f, 0, 4, 0.8f},
      // ...so 0.8 passes in columns 2-3 and is written there.
      {true, 0.8f, 1, 4, 0.6f},
      // Tested against both writes.
      {false, 0.6f, 0, 4, 0.4f},
  };
  for (const Step& step : first_frame) draw(step);
  // As far as the caller knows, the target was in depth-write all along.
  cmd_->TransitionTexture(depth, nrhi::ResourceState::kDepthWrite,
                          nrhi::ResourceState::kCopySource);
  cmd_->FlushBarriers();
  // Recorded here but executed when ReadBack ends the submission, so the depth values are mapped
  // only after that call.
  cmd_->CopyTextureToBuffer(depth_readback, 0, 256, depth, 0, 4, 2);
  // Columns 0-1 keep the first draw, since 0.7, 0.8 and 0.6 all fail against 0.5. Columns 2-3 take
  // 0.7 without storing it, then 0.8, and finally 0.6, which passes against 0.8 and leaves scale
  // 0.4.
  const std::uint32_t first_colors[4] = {Scaled(~0u, 1.0f), Scaled(~0u, 1.0f), Scaled(~0u, 0.4f),
                                         Scaled(~0u, 0.4f)};
  expect_columns(ReadBack(target, 4, 2), first_colors);
  device_->InvalidateBufferRange(depth_readback, 0, 256 * 2);
  const auto* bytes = static_cast<const std::uint8_t*>(device_->MapBuffer(depth_readback));
  ASSERT_NE(bytes, nullptr);
  // The stored depths come from the two writing draws. A 0.7 or 0.6 here would mean that a
  // non-writing draw had written.
  const float written[4] = {0.5f, 0.5f, 0.8f, 0.8f};
  for (std::uint32_t y = 0; y < 2; ++y) {
    for (std::uint32_t x = 0; x < 4; ++x) {
      float value;
      std::memcpy(&value, bytes + 256 * y + 4 * x, 4);
      EXPECT_EQ(value, written[x]) << "depth " << x << ", " << y;
    }
  }

  // The next frame: a non-writing draw over the kept depth, a clear after it
  // and one more over the cleared depth.
  NextFrame();
  cmd_->TransitionTexture(depth, nrhi::ResourceState::kCopySource,
                          nrhi::ResourceState::kDepthWrite);
  // Both textures were left as copy sources by the first frame, so both go back before begin
  // clears the colour target.
  cmd_->TransitionTexture(target, nrhi::ResourceState::kCopySource,
                          nrhi::ResourceState::kRenderTarget);
  cmd_->FlushBarriers();
  begin();
  // 0.7 fails against the kept 0.5 in columns 0-1 and passes against 0.8 in columns 2-3, which
  // turn to scale 0.2.
  draw({false, 0.7f, 0, 4, 0.2f});
  // This clear directly follows a draw that only tests depth, so the target must be writable again
  // by now without the caller asking for it.
  cmd_->ClearDepth(depth, 1.0f);
  // 0.9 passes against the cleared 1.0 in columns 0-1. Had the clear been lost, the old 0.5 would
  // reject it and those columns would stay black.
  draw({false, 0.9f, 0, 2, 0.4f});
  const std::uint32_t second_colors[4] = {Scaled(~0u, 0.4f), Scaled(~0u, 0.4f), Scaled(~0u, 0.2f),
                                          Scaled(~0u, 0.2f)};
  expect_columns(ReadBack(target, 4, 2), second_colors);

  device_->DestroyBuffer(depth_readback);
  device_->DestroyTextureView(view);
  device_->DestroyPipeline(writing);
  device_->DestroyPipeline(non_writing);
  device_->DestroyTexture(texture);
  device_->DestroyTexture(target);
  device_->DestroyTexture(depth);
}

}  // namespace
}  // namespace qel::test
