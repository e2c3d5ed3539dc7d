// The generated expansion geometry shaders drawing on vkd3d and lavapipe,
// validation on: an assembled vertex shader passes each vertex's registers
// through as the shader's inputs, an assembled pixel shader writes one of
// its inputs to colour, and the 16x16 target is read back.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../../ui/d3d12/d3d12_test_fixture.h"
#include "pipeline_cache_test_util.h"
#include "qel/ui/d3d12/d3d12_util.h"
#include "qel_test/dxbc_reader.h"
#include "qel_test/dxbc_shaders.h"
#include "qel_test/dxbc_tools.h"
#include "qel_test/spirv_shader_runner.h"
#include "qel_test/temp_dir.h"

namespace qel::test {
namespace {

using Key = PipelineCache::GeometryShaderKey;
using Expansion = PipelineCache::PipelineGeometryShader;
namespace dxbc = graphics::dxbc;
using Vec4 = std::array<float, 4>;

// At 16 bytes a pixel, a row of the target is 16 * 16 = 256 bytes, which is exactly the row pitch
// alignment D3D12 asks of a copied texture. The literal 256s in Draw and the pixel counts the
// tests expect depend on this size. One pixel spans 2/16 = 0.125 in NDC.
constexpr std::uint32_t kSize = 16;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Alpha is 1 so that a covered pixel stands out from the cleared background, whose alpha is 0. All
// four values are exact in binary floating point, which lets the tests compare colours with
// equality.
const Vec4 kColor = {1.0f, 0.5f, 0.25f, 1.0f};

// The shader key in plain types, so that a test can name just the fields it needs in a designated
// initializer. Draw copies all of them into the key. DrawQuad fixes the expansion to quads and
// ignores the point fields.
struct KeyFields {
  Expansion expansion = Expansion::kPointList;
  std::uint32_t interpolators = 0;
  std::uint32_t planes = 0;
  bool cull = false;
  bool kill = false;
  bool point_size = false;
  bool point_coordinates = false;
  std::uint32_t clip_mode = 0;
};

// Each element's semantic name points into names, so the two vectors have to live and travel
// together. Moving a Signature keeps the views valid, because the string objects stay where they
// are; a copy's elements would still view the strings of the original.
struct Signature {
  std::vector<dxbc::SignatureElement> elements;
  // Owns the names the elements view.
  std::vector<std::string> names;
};

// The elements of a generated ISGN or OSG5 chunk.
Signature ReadElements(std::span<const std::uint32_t> code, std::uint32_t fourcc) {
  // An OSG5 element is seven words, led by a stream index, while an ISGN element is the same six
  // words without it. The extra 1 in the offsets below skips the stream, so e[0] is the name
  // offset in both layouts. For example, element 1 of an OSG5 chunk is read from word 2 + 7 + 1 =
  // 10.
  const bool with_stream = fourcc == dxbc::kChunkOSG5;
  const std::span<const std::uint32_t> chunk = FindDxbcChunk(code, fourcc);
  Signature signature;
  const std::uint32_t words = with_stream ? 7 : 6;
  const auto* bytes = reinterpret_cast<const char*>(chunk.data());
  // The strings are all stored before the second loop takes views of them. Taking views while the
  // vector could still grow would risk a reallocation that moves short strings and leaves the
  // views dangling.
  signature.names.reserve(chunk[0]);
  for (std::uint32_t i = 0; i < chunk[0]; ++i) {
    const std::uint32_t* e = chunk.data() + 2 + i * words + (with_stream ? 1 : 0);
    // e[0] is a byte offset from the start of the chunk data, not a word index, hence the char
    // pointer. The name there ends with a zero byte.
    signature.names.emplace_back(bytes + e[0]);
  }
  for (std::uint32_t i = 0; i < chunk[0]; ++i) {
    const std::uint32_t* e = chunk.data() + 2 + i * words + (with_stream ? 1 : 0);
    dxbc::SignatureElement element;
    element.semantic_name = signature.names[i];
    element.semantic_index = e[1];
    element.system_value = dxbc::SignatureSystemValue(e[2]);
    element.register_index = e[4];
    // The low four bits are the components the element has; the next byte of the word is the
    // read/write mask, which the callers fill in for their own stage. The component type in e[3]
    // is not carried over, so elements keep the default type.
    element.mask = std::uint8_t(e[5] & 0xF);
    signature.elements.push_back(element);
  }
  return signature;
}

// Copies vertex register j to output register j for every element the
// geometry shader takes.
std::vector<std::uint32_t> PassThroughVertexShader(const Signature& gs_inputs,
                                                   std::uint32_t register_count) {
  DxbcShaderParts parts;
  parts.type = dxbc::ProgramType::kVertex;
  static const char* const kAttribute = "ATTR";
  // The attributes are declared as full four-component registers whatever the geometry shader uses
  // of them. Semantic index j and register j both have to match element j of the input layout in
  // Draw.
  for (std::uint32_t j = 0; j < register_count; ++j) {
    dxbc::SignatureElement input;
    input.semantic_name = kAttribute;
    input.semantic_index = j;
    input.register_index = j;
    input.mask = input.read_write_mask = 0xF;
    parts.inputs.push_back(input);
  }
  for (dxbc::SignatureElement output : gs_inputs.elements) {
    // In an output signature this mask marks components that are never written, so 0 says that
    // everything in the element's mask is written, as the moves below do.
    output.read_write_mask = 0;
    // vkd3d links distances between these stages only as plain registers
    // (see below).
    if (output.system_value != dxbc::SignatureSystemValue::kPosition) {
      output.system_value = dxbc::SignatureSystemValue::kUndefined;
    }
    parts.outputs.push_back(output);
  }
  dxbc::Assembler a(parts.code, parts.stat);
  for (std::uint32_t j = 0; j < register_count; ++j) a.OpDclInput(dxbc::Dest::V1D(j));
  // Distances go out as plain registers: the geometry shader reads them as
  // plain inputs, and vkd3d links those by register, not to the distance
  // built-ins.
  for (const dxbc::SignatureElement& e : parts.outputs) {
    const dxbc::Dest out = dxbc::Dest::O(e.register_index, e.mask);
    if (e.system_value == dxbc::SignatureSystemValue::kPosition) {
      a.OpDclOutputSIV(out, dxbc::Name::kPosition);
    } else {
      a.OpDclOutput(out);
    }
  }
  // The output's register index also picks the input register, so register_count must exceed the
  // highest register in the geometry shader's input signature. With one interpolator and one cull
  // plane, a vertex needs three registers: colour, position, distance.
  for (const dxbc::SignatureElement& e : parts.outputs) {
    a.OpMov(dxbc::Dest::O(e.register_index, e.mask), dxbc::Src::V1D(e.register_index));
  }
  a.OpRet();
  return BuildDxbcContainer(parts);
}

// Writes input register `source` to the target: all of it, or for point
// coordinates (linear) xy with z 0 and w 1.
std::vector<std::uint32_t> SourcePixelShader(const Signature& gs_outputs, std::uint32_t source,
                                             bool point_coordinates) {
  DxbcShaderParts parts;
  parts.type = dxbc::ProgramType::kPixel;
  // Stays at all four components if no element sits in the source register.
  std::uint32_t source_mask = 0xF;
  // The whole geometry shader output signature is repeated as the pixel shader's input signature
  // so that the two stages link register by register. The elements that are not the source get a
  // read mask of 0, which declares them present but unread.
  for (dxbc::SignatureElement input : gs_outputs.elements) {
    input.read_write_mask = input.register_index == source ? input.mask : 0;
    if (input.register_index == source) source_mask = input.mask;
    parts.inputs.push_back(input);
  }
  dxbc::SignatureElement target;
  target.semantic_name = "SV_Target";
  target.mask = 0xF;
  parts.outputs.push_back(target);
  dxbc::Assembler a(parts.code, parts.stat);
  // Constant interpolation hands one vertex's value to the whole primitive untouched, so the
  // colour read back is bit for bit the one that was sent. Point coordinates have to vary across
  // the sprite and therefore need linear interpolation.
  a.OpDclInputPS(
      point_coordinates ? dxbc::InterpolationMode::kLinear : dxbc::InterpolationMode::kConstant,
      dxbc::Dest::V1D(source, source_mask));
  a.OpDclOutput(dxbc::Dest::O(0));
  if (point_coordinates) {
    // Two writes with disjoint masks: xy come from the source register, and zw from the literal's
    // last two components, 0 and 1. The w of 1 is what makes the pixel count as drawn, since Drawn
    // looks at alpha.
    a.OpMov(dxbc::Dest::O(0, 0b0011), dxbc::Src::V1D(source));
    a.OpMov(dxbc::Dest::O(0, 0b1100), dxbc::Src::LF(0.0f, 0.0f, 0.0f, 1.0f));
  } else {
    a.OpMov(dxbc::Dest::O(0), dxbc::Src::V1D(source));
  }
  a.OpRet();
  return BuildDxbcContainer(parts);
}

// One draw call's worth of input. There must be at least one vertex, and all vertices need the
// same number of registers, because the register count, and with it the vertex stride, is taken
// from the first one.
struct Expanded {
  KeyFields key;
  // Per vertex, the geometry shader's input registers in order.
  std::vector<std::vector<Vec4>> vertices;
  // The system constants' first 11 registers (points only read them).
  std::array<Vec4, 11> system = {};
};

// Draw makes the whole trip in one call: key to geometry shader, its signatures to the matching
// vertex and pixel shaders, then pipeline, draw and readback. It returns a value, so it reports
// problems with EXPECT and ADD_FAILURE, as gtest's ASSERT macros need a void function. An empty
// result is the sign of failure, which is why the tests assert the pixel count before they index
// into it.
class D3D12GeometryShadersDrawTest : public D3D12Test {
 protected:
  // Draws and reads back RGBA per pixel, rows top to bottom; empty after a
  // failure.
  std::vector<Vec4> Draw(const Expanded& draw) {
    std::vector<Vec4> pixels;
    Key key;
    // Clears the whole key as raw memory, so that any bits not assigned below are zero rather than
    // whatever was on the stack.
    std::memset(&key, 0, sizeof(key));
    key.expansion = std::uint32_t(draw.key.expansion);
    key.interpolator_count = draw.key.interpolators;
    key.user_clip_plane_count = draw.key.planes;
    key.user_clip_plane_cull = draw.key.cull;
    key.vertex_kill_and = draw.key.kill;
    key.point_size_output = draw.key.point_size;
    key.point_coordinates = draw.key.point_coordinates;
    key.point_clip_mode = draw.key.clip_mode;
    std::vector<std::uint32_t> gs;
    PipelineCacheTestAccess::CreateGeometryShader(key, gs);
    const Signature gs_inputs = ReadElements(gs, dxbc::kChunkISGN);
    const Signature gs_outputs = ReadElements(gs, dxbc::kChunkOSG5);
    const std::uint32_t register_count = std::uint32_t(draw.vertices[0].size());
    const std::vector<std::uint32_t> vs = PassThroughVertexShader(gs_inputs, register_count);
    const bool coordinates = draw.key.point_coordinates;
    // Interpolator 0, or the point coordinates right after the
    // interpolators.
    const std::vector<std::uint32_t> ps =
        SourcePixelShader(gs_outputs, coordinates ? draw.key.interpolators : 0, coordinates);
    const ::testing::AssertionResult vs_valid = DxbcConvertsToValidSpirv(vs);
    const ::testing::AssertionResult ps_valid = DxbcConvertsToValidSpirv(ps);
    EXPECT_TRUE(vs_valid);
    EXPECT_TRUE(ps_valid);
    // Shaders that do not convert are not handed to pipeline creation. Nothing has been created
    // yet that would need releasing.
    if (!vs_valid || !ps_valid) return pixels;

    // A single constant buffer at register 0 of space 0, the zero defaults, through which the
    // shaders see the system constants.
    D3D12_ROOT_PARAMETER parameter = {};
    parameter.ParameterType = D3D12_ROOT_PARAMETER_TYPE_CBV;
    parameter.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
    D3D12_ROOT_SIGNATURE_DESC root_desc = {};
    root_desc.NumParameters = 1;
    root_desc.pParameters = &parameter;
    // Without this flag a root signature does not allow a pipeline that has an input layout.
    root_desc.Flags = D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT;
    ID3D12RootSignature* root_signature =
        ui::d3d12::util::CreateRootSignature(*provider_, root_desc);
    if (!root_signature) {
      ADD_FAILURE() << "no root signature";
      return pixels;
    }

    std::vector<D3D12_INPUT_ELEMENT_DESC> layout;
    for (std::uint32_t j = 0; j < register_count; ++j) {
      // All registers come interleaved from slot 0, 16 bytes apart, which gives a vertex stride of
      // 16 * register_count.
      layout.push_back({"ATTR", j, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 16 * j,
                        D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0});
    }
    D3D12_GRAPHICS_PIPELINE_STATE_DESC desc = {};
    desc.pRootSignature = root_signature;
    desc.VS = {vs.data(), vs.size() * 4};
    desc.GS = {gs.data(), gs.size() * 4};
    desc.PS = {ps.data(), ps.size() * 4};
    desc.BlendState.RenderTarget[0].RenderTargetWriteMask = D3D12_COLOR_WRITE_ENABLE_ALL;
    // The descriptor starts zeroed, and a sample mask or colour write mask of zero would discard
    // all output, so both have to be set explicitly. The zeroed depth and stencil state leaves
    // those tests off.
    desc.SampleMask = UINT_MAX;
    desc.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
    // The rectangle test feeds corners in both winding orders, so face culling would drop some of
    // its primitives for reasons unrelated to the geometry shader.
    desc.RasterizerState.CullMode = D3D12_CULL_MODE_NONE;
    desc.RasterizerState.DepthClipEnable = TRUE;
    desc.InputLayout = {layout.data(), UINT(layout.size())};
    D3D_PRIMITIVE_TOPOLOGY topology;
    // The topology has to deliver the primitive the geometry shader takes as input: three vertices
    // of a triangle for a rectangle, four vertices of a line with adjacency for a quad, and one
    // vertex for a point. The pipeline's topology type and the topology set on the command list
    // must agree as well.
    switch (draw.key.expansion) {
      case Expansion::kRectangleList:
        desc.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
        topology = D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST;
        break;
      case Expansion::kQuadList:
        desc.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_LINE;
        topology = D3D_PRIMITIVE_TOPOLOGY_LINELIST_ADJ;
        break;
      default:
        desc.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_POINT;
        topology = D3D_PRIMITIVE_TOPOLOGY_POINTLIST;
        break;
    }
    desc.NumRenderTargets = 1;
    desc.RTVFormats[0] = DXGI_FORMAT_R32G32B32A32_FLOAT;
    desc.SampleDesc.Count = 1;
    // Creation failures from here on do not return early. They leave a null pointer that skips the
    // draw, so control still reaches the release loop at the end.
    ID3D12PipelineState* pipeline = nullptr;
    HRESULT created = device()->CreateGraphicsPipelineState(&desc, __uuidof(ID3D12PipelineState),
                                                            reinterpret_cast<void**>(&pipeline));
    EXPECT_EQ(created, S_OK);

    std::vector<float> vertex_data;
    for (const std::vector<Vec4>& vertex : draw.vertices) {
      for (const Vec4& reg : vertex) vertex_data.insert(vertex_data.end(), reg.begin(), reg.end());
    }
    const std::uint64_t vertex_bytes = vertex_data.size() * sizeof(float);
    ID3D12Resource* vertices =
        CreateBuffer(D3D12_HEAP_TYPE_UPLOAD, vertex_bytes, D3D12_RESOURCE_STATE_GENERIC_READ);
    // Constant buffers are sized in steps of 256 bytes; the 11 registers fill the first 11 * 16 =
    // 176 of them.
    ID3D12Resource* constants =
        CreateBuffer(D3D12_HEAP_TYPE_UPLOAD, 256, D3D12_RESOURCE_STATE_GENERIC_READ);
    // 16 rows of 256 bytes. Created as a copy destination, so it needs no barrier before the copy.
    ID3D12Resource* readback =
        CreateBuffer(D3D12_HEAP_TYPE_READBACK, 256 * kSize, D3D12_RESOURCE_STATE_COPY_DEST);
    ID3D12Resource* target = nullptr;
    D3D12_RESOURCE_DESC target_desc = {};
    target_desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
    target_desc.Width = kSize;
    target_desc.Height = kSize;
    target_desc.DepthOrArraySize = 1;
    target_desc.MipLevels = 1;
    target_desc.Format = DXGI_FORMAT_R32G32B32A32_FLOAT;
    target_desc.SampleDesc.Count = 1;
    target_desc.Flags = D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET;
    D3D12_HEAP_PROPERTIES default_heap = {};
    default_heap.Type = D3D12_HEAP_TYPE_DEFAULT;
    // The colour stays at zero to match the clear recorded below; a clear to a different value
    // than the one given at creation draws a validation warning.
    D3D12_CLEAR_VALUE clear = {};
    clear.Format = DXGI_FORMAT_R32G32B32A32_FLOAT;
    EXPECT_EQ(device()->CreateCommittedResource(&default_heap, D3D12_HEAP_FLAG_NONE, &target_desc,
                                                D3D12_RESOURCE_STATE_RENDER_TARGET, &clear,
                                                __uuidof(ID3D12Resource),
                                                reinterpret_cast<void**>(&target)),
              S_OK);
    ID3D12DescriptorHeap* rtv_heap = nullptr;
    D3D12_DESCRIPTOR_HEAP_DESC rtv_heap_desc = {D3D12_DESCRIPTOR_HEAP_TYPE_RTV, 1,
                                                D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
    EXPECT_EQ(device()->CreateDescriptorHeap(&rtv_heap_desc, __uuidof(ID3D12DescriptorHeap),
                                             reinterpret_cast<void**>(&rtv_heap)),
              S_OK);

    // If any object is missing, pixels stays empty and the caller's size assertion stops the test.
    if (pipeline && vertices && constants && readback && target && rtv_heap) {
      void* mapping = nullptr;
      vertices->Map(0, nullptr, &mapping);
      std::memcpy(mapping, vertex_data.data(), vertex_bytes);
      vertices->Unmap(0, nullptr);
      constants->Map(0, nullptr, &mapping);
      std::memcpy(mapping, draw.system.data(), sizeof(draw.system));
      constants->Unmap(0, nullptr);
      const D3D12_CPU_DESCRIPTOR_HANDLE rtv = rtv_heap->GetCPUDescriptorHandleForHeapStart();
      device()->CreateRenderTargetView(target, nullptr, rtv);
      // The readback buffer is mapped straight after this call, which relies on the commands
      // having finished by the time it returns.
      RunCommands([&](ID3D12GraphicsCommandList* list) {
        const float black[4] = {};
        list->ClearRenderTargetView(rtv, black, 0, nullptr);
        list->OMSetRenderTargets(1, &rtv, FALSE, nullptr);
        const D3D12_VIEWPORT viewport = {0.0f, 0.0f, float(kSize), float(kSize), 0.0f, 1.0f};
        const D3D12_RECT scissor = {0, 0, LONG(kSize), LONG(kSize)};
        list->RSSetViewports(1, &viewport);
        list->RSSetScissorRects(1, &scissor);
        // The root signature goes first, because setting one discards the root arguments bound
        // before it, and the constant buffer view would be lost.
        list->SetGraphicsRootSignature(root_signature);
        list->SetGraphicsRootConstantBufferView(0, constants->GetGPUVirtualAddress());
        list->SetPipelineState(pipeline);
        list->IASetPrimitiveTopology(topology);
        const D3D12_VERTEX_BUFFER_VIEW view = {vertices->GetGPUVirtualAddress(), UINT(vertex_bytes),
                                               16 * register_count};
        list->IASetVertexBuffers(0, 1, &view);
        list->DrawInstanced(UINT(draw.vertices.size()), 1, 0, 0);
        // The target was created in the render target state and has to move to the copy source
        // state before the copy reads it.
        D3D12_RESOURCE_BARRIER barrier = {};
        barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
        barrier.Transition.pResource = target;
        barrier.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
        barrier.Transition.StateBefore = D3D12_RESOURCE_STATE_RENDER_TARGET;
        barrier.Transition.StateAfter = D3D12_RESOURCE_STATE_COPY_SOURCE;
        list->ResourceBarrier(1, &barrier);
        D3D12_TEXTURE_COPY_LOCATION source = {};
        source.pResource = target;
        source.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
        D3D12_TEXTURE_COPY_LOCATION destination = {};
        destination.pResource = readback;
        destination.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
        // The pitch of 256 is exactly 16 pixels of 16 bytes, so rows follow each other without
        // padding.
        destination.PlacedFootprint.Footprint = {DXGI_FORMAT_R32G32B32A32_FLOAT, kSize, kSize, 1,
                                                 256};
        list->CopyTextureRegion(&destination, 0, 0, 0, &source, nullptr);
      });
      readback->Map(0, nullptr, &mapping);
      pixels.resize(kSize * kSize);
      // With no padding between rows, one copy of 256 * 16 = 4096 bytes gives the pixels in row
      // order, the top row first.
      std::memcpy(pixels.data(), mapping, pixels.size() * sizeof(Vec4));
      readback->Unmap(0, nullptr);
    }
    // Reached after success and after a failed creation alike, hence the null check. The objects
    // are released after the commands that use them have run.
    for (IUnknown* object : std::initializer_list<IUnknown*>{
             pipeline, vertices, constants, readback, target, rtv_heap, root_signature}) {
      if (object) object->Release();
    }
    return pixels;
  }
};

// The pixel whose centre is nearest to NDC (x, y).
std::uint32_t PixelAt(float x, float y) {
  // Rows count downwards while NDC y points up, so y is flipped. For (0.4, 0.4), the column is
  // floor(1.4 * 8) = 11 and the row floor(0.6 * 8) = 4, giving index 4 * 16 + 11 = 75. The clamp
  // moves points off the target to its border: x = -1.1 would be column -1 and becomes 0.
  const float last = float(kSize - 1);
  const auto px = std::uint32_t(std::clamp(std::floor((x + 1.0f) * 0.5f * kSize), 0.0f, last));
  const auto py = std::uint32_t(std::clamp(std::floor((1.0f - y) * 0.5f * kSize), 0.0f, last));
  return py * kSize + px;
}
// Alpha is the coverage flag: the clear leaves 0 and both forms of the pixel shader write 1. The
// pixels must be a full target, as the index is not checked against the size.
bool Drawn(const std::vector<Vec4>& pixels, float x, float y) {
  return pixels[PixelAt(x, y)][3] > 0.5f;
}
std::uint32_t DrawnCount(const std::vector<Vec4>& pixels) {
  std::uint32_t count = 0;
  for (const Vec4& pixel : pixels) count += pixel[3] > 0.5f;
  return count;
}

// Interpolator 0 is the colour, then the position, then the registers.
std::vector<Vec4> Vertex(float x, float y, std::vector<Vec4> more = {}) {
  // This order matches the register numbers of a key with one interpolator: colour in 0, position
  // in 1, and from 2 on whatever the key adds, such as a point size or a cull distance. A z of 0.5
  // with w 1 lies within the depth range, so depth clipping does not interfere.
  std::vector<Vec4> registers = {kColor, {x, y, 0.5f, 1.0f}};
  registers.insert(registers.end(), more.begin(), more.end());
  return registers;
}

// Corner a, where the two sides meet, takes the first, middle and last place among the orders, and
// both windings occur. The shader has to work out the missing corner (0.5, 0.5) from the positions
// instead of from the vertex order. The square covers pixels 4 to 11 both ways, so 8 * 8 = 64 are
// drawn; (0.6, 0.6) falls in column 12, just outside.
TEST_F(D3D12GeometryShadersDrawTest, RectanglesFillTheFourthCornerInAnyOrder) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  // Corners (0,0), (1,0), (0,1) of a square from -0.5 to 0.5.
  const std::vector<Vec4> a = Vertex(-0.5f, -0.5f), b = Vertex(0.5f, -0.5f),
                          c = Vertex(-0.5f, 0.5f);
  const std::vector<std::vector<Vec4>> orders[] = {
      {a, b, c}, {b, c, a}, {c, a, b}, {a, c, b}, {c, b, a}};
  for (std::size_t i = 0; i < std::size(orders); ++i) {
    SCOPED_TRACE(i);
    Expanded draw;
    draw.key = {.expansion = Expansion::kRectangleList, .interpolators = 1};
    draw.vertices = orders[i];
    const std::vector<Vec4> pixels = Draw(draw);
    ASSERT_EQ(pixels.size(), kSize * kSize);
    EXPECT_EQ(DrawnCount(pixels), 64u);
    EXPECT_TRUE(Drawn(pixels, 0.4f, 0.4f)) << "the fourth corner";
    EXPECT_TRUE(Drawn(pixels, -0.4f, -0.4f));
    EXPECT_FALSE(Drawn(pixels, 0.6f, 0.6f));
    EXPECT_EQ(pixels[PixelAt(0.4f, 0.4f)], kColor);
  }
}

// A rectangle is culled when all three of its vertices are outside the plane; a single one outside
// leaves it whole, as cull distances do not cut a primitive. A NaN in any vertex's position drops
// the whole rectangle.
TEST_F(D3D12GeometryShadersDrawTest, RectangleCullingAndNaN) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  struct Row {
    const char* name;
    // Per vertex: x, y, cull distance.
    std::vector<Vec4> corners;
    std::uint32_t drawn;
  };
  const Row rows[] = {
      {"inside", {{-0.5f, -0.5f, 1}, {0.5f, -0.5f, 1}, {-0.5f, 0.5f, 1}}, 64},
      {"one vertex outside the cull plane",
       {{-0.5f, -0.5f, 1}, {0.5f, -0.5f, -1}, {-0.5f, 0.5f, 1}},
       64},
      {"all outside the cull plane", {{-0.5f, -0.5f, -1}, {0.5f, -0.5f, -1}, {-0.5f, 0.5f, -1}}, 0},
      {"NaN y", {{-0.5f, -0.5f, 1}, {0.5f, kNaN, 1}, {-0.5f, 0.5f, 1}}, 0},
      {"NaN w", {{-0.5f, -0.5f, 1}, {0.5f, -0.5f, 1}, {-0.5f, 0.5f, 1, kNaN}}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Expanded draw;
    draw.key = {
        .expansion = Expansion::kRectangleList, .interpolators = 1, .planes = 1, .cull = true};
    for (const Vec4& corner : row.corners) {
      draw.vertices.push_back(Vertex(corner[0], corner[1], {{corner[2], 0, 0, 0}}));
      // The fourth component of a row's corner is not w itself but a marker. It is 0 where the
      // table leaves it out, and w then keeps the 1 that Vertex set.
      if (std::isnan(corner[3])) draw.vertices.back()[1][3] = kNaN;
    }
    const std::vector<Vec4> pixels = Draw(draw);
    ASSERT_EQ(pixels.size(), kSize * kSize);
    EXPECT_EQ(DrawnCount(pixels), row.drawn);
  }
}

// An 8-pixel sprite is a radius of 0.5: diameter times 1/16 in NDC.
Expanded PointDraw(const KeyFields& key, std::vector<Vec4> vertex) {
  Expanded draw;
  draw.key = key;
  draw.vertices.push_back(std::move(vertex));
  draw.system[8] = {1.0f, 1.0f, 1.0f, 0.0f};
  // The first two components are the sprite's constant diameter in pixels and the last two turn a
  // diameter into an NDC radius: a pixel is 1/8 wide and a radius is half a diameter, so the
  // factor is 1/16.
  draw.system[10] = {8.0f, 8.0f, 1.0f / 16, 1.0f / 16};
  return draw;
}

TEST_F(D3D12GeometryShadersDrawTest, PointSizes) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  struct Row {
    const char* name;
    float constant;
    bool size_output;
    float size;
    std::uint32_t drawn;
  };
  // A diameter of 4 gives a radius of 4/16 = 0.25, which covers pixels 6 to 9 both ways, 16 in
  // all. A size of 0 is used as given and draws nothing, whereas a negative or NaN size falls back
  // to the constant.
  const Row rows[] = {
      {"constant 8", 8, false, 0, 64},
      {"constant 0", 0, false, 0, 0},
      {"size 4", 8, true, 4, 16},
      {"negative size takes the constant", 8, true, -1, 64},
      {"size 0 draws nothing", 8, true, 0, 0},
      {"NaN size takes the constant", 8, true, kNaN, 64},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Vec4> vertex = Vertex(0.0f, 0.0f);
    // The size register is added together with the key's flag, so that the vertex data has the
    // registers the shader's input signature lists.
    if (row.size_output) vertex.push_back({row.size, 0, 0, 0});
    Expanded draw = PointDraw(
        {.expansion = Expansion::kPointList, .interpolators = 1, .point_size = row.size_output},
        vertex);
    draw.system[10][0] = draw.system[10][1] = row.constant;
    const std::vector<Vec4> pixels = Draw(draw);
    ASSERT_EQ(pixels.size(), kSize * kSize);
    EXPECT_EQ(DrawnCount(pixels), row.drawn);
    if (row.drawn) {
      // (0.05, 0.05) is column 8, row 7, next to the centre, so it is inside even the 4-pixel
      // sprite.
      EXPECT_EQ(pixels[PixelAt(0.05f, 0.05f)], kColor);
    }
  }
  // A NaN position draws nothing.
  Expanded draw =
      PointDraw({.expansion = Expansion::kPointList, .interpolators = 1}, Vertex(kNaN, 0.0f));
  const std::vector<Vec4> pixels = Draw(draw);
  ASSERT_EQ(pixels.size(), kSize * kSize);
  EXPECT_EQ(DrawnCount(pixels), 0u);
}

// The sprite spans pixels 4 to 11, so the centre of pixel 4 is 0.5/8 = 1/16 of the way across and
// that of pixel 11 is 7.5/8 = 15/16. Neighbouring pixels differ by 1/8, far more than the
// tolerance, so a flipped or shifted axis would show.
TEST_F(D3D12GeometryShadersDrawTest, PointCoordinatesRunFromTopLeftToBottomRight) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  Expanded draw =
      PointDraw({.expansion = Expansion::kPointList, .interpolators = 1, .point_coordinates = true},
                Vertex(0.0f, 0.0f));
  const std::vector<Vec4> pixels = Draw(draw);
  ASSERT_EQ(pixels.size(), kSize * kSize);
  EXPECT_EQ(DrawnCount(pixels), 64u);
  // Pixel centres half a pixel in from the sprite's corners (pixels 4-11).
  struct Row {
    std::uint32_t x, y;
    float u, v;
  };
  const Row rows[] = {{4, 4, 1.0f / 16, 1.0f / 16},
                      {11, 4, 15.0f / 16, 1.0f / 16},
                      {4, 11, 1.0f / 16, 15.0f / 16},
                      {11, 11, 15.0f / 16, 15.0f / 16}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.x << ", " << row.y);
    const Vec4& pixel = pixels[row.y * kSize + row.x];
    EXPECT_NEAR(pixel[0], row.u, 1e-3f);
    EXPECT_NEAR(pixel[1], row.v, 1e-3f);
  }
}

TEST_F(D3D12GeometryShadersDrawTest, PointClipAndCullModes) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  struct Row {
    const char* name;
    bool cull;
    std::uint32_t mode;
    float x;
    // The point's own distance.
    float distance;
    std::uint32_t drawn;
    // Whether the sprite's left half is drawn.
    bool left;
  };
  // The plane x >= 0.
  const Row rows[] = {
      {"mode 0 clips by the point's distance, inside", false, 0, 0.0f, 0.5f, 64, true},
      {"mode 0 clips by the point's distance, outside", false, 0, 0.0f, -0.5f, 0, false},
      {"mode 1 clips by the point's distance", false, 1, 0.0f, 0.5f, 64, true},
      {"mode 2 clips each corner", false, 2, 0.0f, 0.5f, 32, false},
      {"mode 3 clips each corner", false, 3, 0.0f, 0.5f, 32, false},
      {"mode 0 culls by the point's distance", true, 0, 0.0f, -0.5f, 0, false},
      {"mode 0 keeps a point inside the cull plane", true, 0, 0.0f, 0.5f, 64, true},
      {"mode 3 culls a sprite with every corner outside", true, 3, -0.8f, 0.5f, 0, false},
      {"mode 3 keeps a sprite with a corner inside", true, 3, -0.2f, -0.5f, 64, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Expanded draw = PointDraw({.expansion = Expansion::kPointList,
                               .interpolators = 1,
                               .planes = 1,
                               .cull = row.cull,
                               .clip_mode = row.mode},
                              Vertex(row.x, 0.0f, {{row.distance, 0, 0, 0}}));
    // As a plane equation, the dot product with a position is just its x, so a corner's distance
    // equals its x coordinate.
    draw.system[2] = {1.0f, 0.0f, 0.0f, 0.0f};
    const std::vector<Vec4> pixels = Draw(draw);
    ASSERT_EQ(pixels.size(), kSize * kSize);
    EXPECT_EQ(DrawnCount(pixels), row.drawn);
    // Samples 0.3 left of the sprite's centre, inside its radius of 0.5. For x = -0.8 that is off
    // the target and PixelAt clamps it to the first column.
    EXPECT_EQ(Drawn(pixels, row.x - 0.3f, 0.0f), row.left);
  }
}

// vkd3d 1.2 draws no lines with adjacency, so quads run as vkd3d-compiler
// translates the shaders, on lavapipe directly. The vertex shader takes
// vertex i's registers from an immediate table.
std::vector<std::uint32_t> TableVertexShader(const Signature& gs_inputs,
                                             const std::vector<std::vector<Vec4>>& vertices) {
  DxbcShaderParts parts;
  parts.type = dxbc::ProgramType::kVertex;
  // The vertex index is the shader's one input, an unsigned integer in x. The registers come from
  // the table instead of from vertex buffers.
  dxbc::SignatureElement vertex_id;
  vertex_id.semantic_name = "SV_VertexID";
  vertex_id.system_value = dxbc::SignatureSystemValue::kVertexID;
  vertex_id.component_type = dxbc::SignatureComponentType::kUInt32;
  vertex_id.mask = vertex_id.read_write_mask = 0b0001;
  parts.inputs.push_back(vertex_id);
  for (dxbc::SignatureElement output : gs_inputs.elements) {
    output.read_write_mask = 0;
    if (output.system_value != dxbc::SignatureSystemValue::kPosition) {
      output.system_value = dxbc::SignatureSystemValue::kUndefined;
    }
    parts.outputs.push_back(output);
  }
  const std::uint32_t registers = std::uint32_t(vertices[0].size());
  std::vector<std::uint32_t> table;
  for (const std::vector<Vec4>& vertex : vertices) {
    // The table is flat: register r of vertex i is entry i * registers + r, four words each. With
    // three registers, the position of vertex 2 is entry 2 * 3 + 1 = 7. The bit cast carries the
    // floats over unchanged, NaN included.
    for (const Vec4& reg : vertex) {
      for (float value : reg) table.push_back(std::bit_cast<std::uint32_t>(value));
    }
  }
  dxbc::Assembler a(parts.code, parts.stat);
  a.OpDclImmediateConstantBuffer(table.data(), std::uint32_t(table.size()));
  a.OpDclInputSGV(dxbc::Dest::V1D(0, 0b0001), dxbc::Name::kVertexID);
  for (const dxbc::SignatureElement& e : parts.outputs) {
    const dxbc::Dest out = dxbc::Dest::O(e.register_index, e.mask);
    if (e.system_value == dxbc::SignatureSystemValue::kPosition) {
      a.OpDclOutputSIV(out, dxbc::Name::kPosition);
    } else {
      a.OpDclOutput(out);
    }
  }
  a.OpDclTemps(1);
  // r0.x = vertex index * registers, the entry where this vertex starts; the addend is zero
  // because the multiply-add serves as a plain multiply. The moves below add the register index to
  // it as a constant offset.
  a.OpIMAd(dxbc::Dest::R(0, 0b0001), dxbc::Src::V1D(0, dxbc::kSwizzleXXXX),
           dxbc::Src::LU(registers), dxbc::Src::LU(0));
  for (const dxbc::SignatureElement& e : parts.outputs) {
    a.OpMov(dxbc::Dest::O(e.register_index, e.mask),
            dxbc::Src::ICB(dxbc::Index::Relative(0, 0, e.register_index)));
  }
  a.OpRet();
  return BuildDxbcContainer(parts);
}

// vkd3d subtracts the draw's base vertex from the vertex index, through a
// capability the runner's device does not enable; with one instance and no
// base vertex, the instance index (0) stands in for it.
std::vector<std::uint32_t> WithoutBaseVertex(const std::vector<std::uint32_t>& module) {
  constexpr std::uint32_t kOpExtension = 10, kOpCapability = 17, kOpDecorate = 71;
  constexpr std::uint32_t kCapabilityDrawParameters = 4427, kDecorationBuiltIn = 11;
  constexpr std::uint32_t kBuiltInBaseVertex = 4424, kBuiltInInstanceIndex = 43;
  // A SPIR-V module starts with a five-word header, copied as it is. Anything shorter, including
  // the empty result of a failed conversion, is returned unchanged.
  if (module.size() < 5) return module;
  std::vector<std::uint32_t> out(module.begin(), module.begin() + 5);
  for (std::size_t i = 5; i < module.size();) {
    // The first word of an instruction holds its length in words in the high half and its opcode
    // in the low half. A length of zero would keep the loop in place forever, and one past the end
    // would read outside the module; both return the input untouched.
    const std::uint32_t count = module[i] >> 16, opcode = module[i] & 0xFFFF;
    if (!count || i + count > module.size()) return module;
    const std::span<const std::uint32_t> words(module.data() + i, count);
    i += count;
    if (opcode == kOpCapability && words[1] == kCapabilityDrawParameters) continue;
    // The extension's name is a zero-terminated string packed into the words after the first. The
    // declaration goes together with the capability that needs it.
    if (opcode == kOpExtension &&
        std::string_view(reinterpret_cast<const char*>(&words[1])).find("draw_parameters") !=
            std::string_view::npos) {
      continue;
    }
    const std::size_t start = out.size();
    out.insert(out.end(), words.begin(), words.end());
    // The decoration is four words: opcode, target, BuiltIn and the built-in's number. Overwriting
    // the last one in the copy keeps the variable and the code that reads it as they were.
    if (opcode == kOpDecorate && count == 4 && words[2] == kDecorationBuiltIn &&
        words[3] == kBuiltInBaseVertex) {
      out[start + 3] = kBuiltInInstanceIndex;
    }
  }
  return out;
}

// The quad counterpart of the D3D12 fixture: it converts the three shaders to SPIR-V and hands
// them to the runner in one call, with no D3D12 device or pipeline involved.
class D3D12GeometryShadersLavapipeTest : public VulkanTest {
 protected:
  void SetUp() override {
    VulkanTest::SetUp();
    // Created after the base class has set up, and released before the base class tears down. The
    // pointer may be null, which the test checks before drawing.
    runner_ = SpirvShaderRunner::Create();
  }
  void TearDown() override {
    runner_.reset();
    VulkanTest::TearDown();
  }

  // SPIR-V of a container, empty after a failure.
  static std::vector<std::uint32_t> ToSpirv(std::span<const std::uint32_t> container) {
    // Has to stay alive until the converted file has been read back, so the reading is done in
    // this scope.
    TempDir dir;
    const std::filesystem::path path = dir / "shader.spv";
    const ProcessResult converted = ConvertDxbcToSpirv(container, path);
    std::vector<std::uint32_t> words;
    if (converted.exit_code != 0) {
      ADD_FAILURE() << converted.output;
      return words;
    }
    std::ifstream in(path, std::ios::binary);
    // SPIR-V is a stream of 32-bit words, so the file size in bytes is divided by 4.
    words.resize(std::filesystem::file_size(path) / 4);
    in.read(reinterpret_cast<char*>(words.data()), std::streamsize(words.size() * 4));
    return words;
  }

  std::vector<Vec4> DrawQuad(const KeyFields& fields,
                             const std::vector<std::vector<Vec4>>& vertices) {
    std::vector<Vec4> pixels;
    Key key;
    std::memset(&key, 0, sizeof(key));
    key.expansion = std::uint32_t(Expansion::kQuadList);
    key.interpolator_count = fields.interpolators;
    key.user_clip_plane_count = fields.planes;
    key.user_clip_plane_cull = fields.cull;
    key.vertex_kill_and = fields.kill;
    std::vector<std::uint32_t> gs;
    PipelineCacheTestAccess::CreateGeometryShader(key, gs);
    const Signature gs_inputs = ReadElements(gs, dxbc::kChunkISGN);
    const Signature gs_outputs = ReadElements(gs, dxbc::kChunkOSG5);
    const std::vector<std::uint32_t> vs = TableVertexShader(gs_inputs, vertices);
    const std::vector<std::uint32_t> ps = SourcePixelShader(gs_outputs, 0, false);
    // All three containers are checked before any is drawn, the generated geometry shader among
    // them, and the first that fails ends the draw with an empty result.
    for (const std::vector<std::uint32_t>* container :
         std::initializer_list<const std::vector<std::uint32_t>*>{&vs, &gs, &ps}) {
      const ::testing::AssertionResult valid = DxbcConvertsToValidSpirv(*container);
      EXPECT_TRUE(valid);
      if (!valid) return pixels;
    }
    SpirvShaderRunner::Stages stages;
    // The base vertex is subtracted where the vertex index is read, so just the vertex stage needs
    // the rewrite.
    stages.vertex = WithoutBaseVertex(ToSpirv(vs));
    stages.geometry = ToSpirv(gs);
    stages.fragment = ToSpirv(ps);
    stages.topology = VK_PRIMITIVE_TOPOLOGY_LINE_LIST_WITH_ADJACENCY;
    // Lines with adjacency take four vertices at a time, so a row's four corners make one quad.
    stages.vertex_count = std::uint32_t(vertices.size());
    stages.width = stages.height = kSize;
    SpirvShaderInputs inputs;
    std::vector<std::array<float, 4>> drawn;
    std::string error;
    EXPECT_TRUE(runner_->DrawStages(stages, inputs, drawn, error)) << error;
    pixels.assign(drawn.begin(), drawn.end());
    return pixels;
  }

  std::unique_ptr<SpirvShaderRunner> runner_;
};

// As with rectangles, a quad is culled when all of its vertices are outside the plane and dropped
// when any position holds a NaN. The corners run around the square, so the strip has to swap the
// last two.
TEST_F(D3D12GeometryShadersLavapipeTest, QuadsCullingAndNaN) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  ASSERT_NE(runner_, nullptr);
  struct Row {
    const char* name;
    // Per vertex: x, y, cull distance.
    std::vector<Vec4> corners;
    std::uint32_t drawn;
  };
  const Row rows[] = {
      // Emitted 0, 1, 3, 2, the strip covers the whole square; in order
      // 0, 1, 2, 3 it would leave the left wedge out.
      {"inside", {{-0.5f, -0.5f, 1}, {0.5f, -0.5f, 1}, {0.5f, 0.5f, 1}, {-0.5f, 0.5f, 1}}, 64},
      {"one vertex outside the cull plane",
       {{-0.5f, -0.5f, -1}, {0.5f, -0.5f, 1}, {0.5f, 0.5f, 1}, {-0.5f, 0.5f, 1}},
       64},
      {"all outside the cull plane",
       {{-0.5f, -0.5f, -1}, {0.5f, -0.5f, -1}, {0.5f, 0.5f, -2}, {-0.5f, 0.5f, -1}},
       0},
      {"NaN x", {{-0.5f, -0.5f, 1}, {0.5f, -0.5f, 1}, {kNaN, 0.5f, 1}, {-0.5f, 0.5f, 1}}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::vector<Vec4>> vertices;
    for (const Vec4& corner : row.corners) {
      vertices.push_back(Vertex(corner[0], corner[1], {{corner[2], 0, 0, 0}}));
    }
    const std::vector<Vec4> pixels =
        DrawQuad({.expansion = Expansion::kQuadList, .interpolators = 1, .planes = 1, .cull = true},
                 vertices);
    ASSERT_EQ(pixels.size(), kSize * kSize);
    EXPECT_EQ(DrawnCount(pixels), row.drawn);
    if (row.drawn) {
      // These two points lie in the wedge between the left edge and the centre, the part a strip
      // in the wrong order would miss.
      EXPECT_TRUE(Drawn(pixels, -0.4f, 0.3f));
      EXPECT_TRUE(Drawn(pixels, -0.4f, -0.3f));
      EXPECT_EQ(pixels[PixelAt(0.0f, 0.0f)], kColor);
    }
  }
}

}  // namespace
}  // namespace qel::test
