// Ownership transfers drawn on vkd3d with the cache's transfer pipelines
// and root signatures by a small harness (the transfer recording itself is
// not part of this): a source render target is filled with guest words,
// one transfer draw covers the destination's first tile row, and every
// destination texel read back must hold what the CPU EDRAM model says the
// destination's samples see.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../../ui/d3d12/d3d12_test_fixture.h"
#include "transfer_draw_harness.h"
#include <fmt/format.h>

#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/render_target_cache.h"
#include "qel/graphics/xenos.h"
#include "qel_test/d3d12_backend_fixture.h"
#include "qel_test/edram_model.h"
#include "qel_test/scoped_setting.h"

namespace qel::test {
namespace {

using graphics::RenderTargetCache;
using graphics::d3d12::D3D12RenderTargetCache;
using graphics::d3d12::TransferShaderKey;
using D3D12RenderTarget = D3D12RenderTargetCache::D3D12RenderTarget;

// Each test moves the fixture's provider_ into its own D3D12BackendFixture, so after that line the
// device has to be reached through the backend's processor, not through provider_.
class D3D12TransferDrawVkd3dTest : public D3D12Test {};

// Pitch and base are in tiles, and the pitch is counted as if samples were 32 bits wide even for a
// 64-bit format, so callers pass the same pitch for either size. The key is single-sampled colour;
// the depth test takes one and then sets is_depth.
RenderTargetCache::RenderTargetKey ColorKey(std::uint32_t base, std::uint32_t pitch,
                                            std::uint32_t format) {
  RenderTargetCache::RenderTargetKey key;
  key.base_tiles = base;
  key.pitch_tiles_at_32bpp = pitch;
  key.msaa_samples = 0;
  key.is_depth = false;
  key.resource_format = format;
  return key;
}

// Formats listed here take two consecutive EDRAM words per texel and cover 40 columns of a tile
// instead of 80. A 64-bit format added to the rows below must be listed here too, or its widths,
// pitches and copy sizes come out wrong.
bool Is64bpp(std::uint32_t format) { return format == 5 || format == 7 || format == 15; }

// The states are passed in by the caller and nothing is written back to the render target object,
// which is why the tests call SetResourceState by hand once their lists have run.
void Transition(ID3D12GraphicsCommandList* list, ID3D12Resource* resource,
                D3D12_RESOURCE_STATES before, D3D12_RESOURCE_STATES after) {
  // Direct3D 12 rejects a transition whose two states are equal, and a target may already be in
  // the wanted state when a test starts.
  if (before == after) return;
  D3D12_RESOURCE_BARRIER barrier = {};
  barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  barrier.Transition.pResource = resource;
  // Covers the depth plane and the stencil plane together, so one call is enough before both are
  // sampled.
  barrier.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
  barrier.Transition.StateBefore = before;
  barrier.Transition.StateAfter = after;
  list->ResourceBarrier(1, &barrier);
}

// A distinct, NaN-rich guest word for every EDRAM dword.
std::uint32_t SourceWord(std::uint32_t address) {
  // Multiplying by an odd constant, adding a constant and the xor-shift are each reversible in 32
  // bits, so up to here two different addresses cannot give the same word. A texel read from the
  // wrong address therefore shows up as a wrong value.
  std::uint32_t w = address * 0x9E3779B1u + 0x7F800001u;
  w ^= w >> 15;
  // Every eighth word a quiet or signalling NaN pattern.
  if ((address & 7) == 3) w = 0x7FC00000u | (w & 0x3FFFFF);
  // Sign and exponent bits are all set and bit 22 is clear, which makes a signalling NaN. The
  // lowest bit is forced on because an all-zero mantissa would be an infinity instead.
  if ((address & 7) == 5) w = 0xFF800001u | (w & 0x3FFFFF);
  return w;
}

// One transfer to draw: formats as raw guest format numbers, bases in EDRAM tiles. Where the bases
// differ, the destination's first texel lies in a later tile than the source's.
struct Row {
  const char* name;
  std::uint32_t source_format;
  std::uint32_t source_base;
  std::uint32_t dest_format;
  std::uint32_t dest_base;
};

TEST_F(D3D12TransferDrawVkd3dTest, ColorOwnerChangesMatchTheEdramModel) {
  // Set before the backend is built and confirmed by the assert on the cache below. The gamma rows
  // depend on it: they upload and read back four 16-bit channels per texel for format 1.
  ScopedSetting gamma("gamma_render_target_as_unorm16", "true");
  auto backend = std::make_unique<D3D12BackendFixture>(std::move(provider_));
  ASSERT_TRUE(backend->ok());
  D3D12BackendCommandProcessor& processor = backend->processor();
  const ui::d3d12::D3D12Provider& provider = *processor.GetD3D12Provider();
  ID3D12Device* device = provider.GetDevice();
  D3D12RenderTargetCache& rt = *processor.render_target_cache();
  ASSERT_TRUE(rt.gamma_render_target_as_unorm16());

  // The cases cover equal sizes, 64-bit to 32-bit and back, a base offset of one tile, and the
  // gamma format as destination and as source. Format 1 gets its own handling in the upload and in
  // the comparison.
  const Row rows[] = {
      {"k_32_FLOAT NaNs bit for bit", 14, 0, 14, 0},
      {"k_16_16_16_16 into k_16_16 by column halves", 5, 0, 4, 0},
      {"k_16_16 into k_16_16_16_16 from two columns", 4, 0, 5, 0},
      {"k_32_32_FLOAT into k_32_FLOAT", 15, 0, 14, 0},
      {"k_8_8_8_8 into k_2_10_10_10 one tile further", 0, 0, 2, 1},
      {"k_8_8_8_8 into k_8_8_8_8_GAMMA through the curve", 0, 0, 1, 0},
      {"k_8_8_8_8_GAMMA into k_8_8_8_8: every code back", 1, 0, 0, 0},
      {"k_8_8_8_8_GAMMA into k_32_FLOAT as the guest word", 1, 0, 14, 0},
  };
  // Two tiles give 160 columns at 32 bits per texel and 80 at 64 bits.
  constexpr std::uint32_t kPitch = 2;
  // Two tile rows of source are needed for one of destination. A 64-bit destination row spans four
  // tiles, which in a 32-bit source of pitch 2 are tiles 0 and 1 of the first row and 2 and 3 of
  // the second. The row based one tile further likewise reads tile 2.
  constexpr std::uint32_t kSourceRows = 32;
  constexpr std::uint32_t kDestRows = 16;
  // Direct3D 12 wants the row pitch of a buffer copy to be a multiple of 256. The widest row here
  // is a gamma one, 160 texels of 8 bytes or 1280 bytes, so 2048 fits every case.
  constexpr std::uint64_t kRowPitch = 2048;

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const bool s64 = Is64bpp(row.source_format), d64 = Is64bpp(row.dest_format);
    const std::uint32_t source_width = kPitch * (s64 ? 40 : 80);
    const std::uint32_t dest_width = kPitch * (d64 ? 40 : 80);
    // The address model counts pitch in real tiles, so a 64-bit target doubles it: kPitch 2
    // becomes 4, while its width in texels halves.
    const std::uint32_t source_pitch = kPitch << (s64 ? 1 : 0);
    const std::uint32_t dest_pitch = kPitch << (d64 ? 1 : 0);
    // The targets are made directly and owned here, one pair per row. They are declared after the
    // backend, so they are destroyed before it.
    std::unique_ptr<RenderTargetCache::RenderTarget> source_made(
        rt.CreateRenderTarget(ColorKey(row.source_base, kPitch, row.source_format)));
    std::unique_ptr<RenderTargetCache::RenderTarget> dest_made(
        rt.CreateRenderTarget(ColorKey(row.dest_base, kPitch, row.dest_format)));
    ASSERT_NE(source_made, nullptr);
    ASSERT_NE(dest_made, nullptr);
    auto& source = static_cast<D3D12RenderTarget&>(*source_made);
    auto& dest = static_cast<D3D12RenderTarget&>(*dest_made);

    // The EDRAM words the source holds, and its texels.
    EdramModel model;
    // A gamma source is a unorm16 target of linear values.
    const bool gamma_source = row.source_format == 1;
    // A gamma texel is 8 bytes on the host but still stands for a single 32-bit guest word, so s64
    // stays false for it and only the copy size changes.
    const std::uint32_t texel_bytes = s64 || gamma_source ? 8 : 4;
    ID3D12Resource* upload = qel::test::CreateD3D12Buffer(device, D3D12_HEAP_TYPE_UPLOAD, kRowPitch * kSourceRows,
                                        D3D12_RESOURCE_STATE_GENERIC_READ);
    ASSERT_NE(upload, nullptr);
    void* mapping = nullptr;
    ASSERT_EQ(upload->Map(0, nullptr, &mapping), S_OK);
    for (std::uint32_t y = 0; y < kSourceRows; ++y) {
      for (std::uint32_t x = 0; x < source_width; ++x) {
        // For a 64-bit source this is the address of the first of the texel's two words; the
        // second follows at address + 1.
        const std::uint32_t address =
            EdramResolveWordAddress(x, y, row.source_base, source_pitch, s64, false, 1, 1);
        std::uint32_t words[2] = {SourceWord(address), SourceWord(address + 1)};
        // The change is made before guest_word is taken, so the upload and the model hold the same
        // word. Bit 23 of the mask turns the exponent of the forced NaN words from 0xFF into 0xFE.
        if (row.source_format == 0) {
          // Unorm bytes hold any word; keep them off the NaN patterns.
          words[0] = SourceWord(address) ^ 0x00A50000u;
        }
        std::uint32_t guest_word = words[0];
        if (gamma_source) {
          // Red, green and blue: every 8-bit code as the linear value a
          // transfer from k_8_8_8_8 stores for it, whose guest word must
          // be that code again; alpha: any unorm16 value.
          std::uint16_t texel[4];
          guest_word = 0;
          const std::uint32_t index = x + y * source_width;
          for (std::uint32_t i = 0; i < 3; ++i) {
            // The multipliers 1, 3 and 5 are odd, so any 256 consecutive texels run through all
            // 256 codes in each channel, and the offsets keep the channels apart. Texel index 10
            // gives red 10, green 30 + 85 = 115 and blue 50 + 170 = 220.
            const std::uint32_t code = (index * (2 * i + 1) + 85 * i) & 0xFF;
            texel[i] = std::uint16_t(
                std::lround(graphics::xenos::PWLGammaToLinear(float(code) / 255.0f) * 65535.0f));
            guest_word |= code << (8 * i);
          }
          texel[3] = std::uint16_t(SourceWord(address));
          // Alpha is linear on both sides, so it skips the curve and is only rounded from 16 bits
          // to 8, which is a division by 257. A value of 1000 gives 3.89 and so the byte 4.
          guest_word |= std::uint32_t(std::lround(float(texel[3]) * 255.0f / 65535.0f)) << 24;
          std::memcpy(words, texel, sizeof(texel));
        }
        // The model records the guest's view of the texel, not the uploaded bytes. For a gamma
        // source the two differ: the buffer holds 16-bit linear values and the model the packed
        // 8-bit codes.
        model.at(address) = guest_word;
        if (s64) model.at(address + 1) = words[1];
        std::memcpy(static_cast<std::uint8_t*>(mapping) + y * kRowPitch + x * texel_bytes, words,
                    texel_bytes);
      }
    }
    upload->Unmap(0, nullptr);

    TransferShaderKey key;
    key.mode = std::uint32_t(graphics::d3d12::TransferMode::kColorToColor);
    key.source_format = row.source_format;
    key.dest_format = row.dest_format;
    ID3D12PipelineState* const* pipelines = nullptr;
    // The lambda writes to a local by reference and the result is asserted on the next line, so
    // this relies on OnGpuThread having run it before returning.
    backend->OnGpuThread([&] { pipelines = rt.GetOrCreateTransferPipelines(key); });
    ASSERT_NE(pipelines, nullptr);
    // The root signature must fit the transfer mode. With this one the source view is parameter 0
    // and the address constant parameter 1, as the calls in the command list below set them.
    ID3D12RootSignature* root_signature = rt.transfer_root_signature(0);
    ASSERT_NE(root_signature, nullptr);

    D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {};
    heap_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
    heap_desc.NumDescriptors = 1;
    heap_desc.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
    ID3D12DescriptorHeap* heap = nullptr;
    ASSERT_EQ(device->CreateDescriptorHeap(&heap_desc, __uuidof(ID3D12DescriptorHeap),
                                           reinterpret_cast<void**>(&heap)),
              S_OK);
    // A draw can only read views from the bound shader-visible heap, so the source's own
    // descriptor is copied into this one-entry heap.
    device->CopyDescriptorsSimple(1, heap->GetCPUDescriptorHandleForHeapStart(),
                                  source.descriptor_srv().GetHandle(),
                                  D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);

    // Two triangles in clip space, two floats per vertex, that fill the viewport. The area drawn
    // is therefore decided by the viewport and scissor alone.
    const float quad[12] = {-1, 1, 1, 1, -1, -1, -1, -1, 1, 1, 1, -1};
    ID3D12Resource* vertices =
        qel::test::CreateD3D12Buffer(device, D3D12_HEAP_TYPE_UPLOAD, sizeof(quad), D3D12_RESOURCE_STATE_GENERIC_READ);
    ASSERT_NE(vertices, nullptr);
    ASSERT_EQ(vertices->Map(0, nullptr, &mapping), S_OK);
    std::memcpy(mapping, quad, sizeof(quad));
    vertices->Unmap(0, nullptr);

    ID3D12Resource* readback = qel::test::CreateD3D12Buffer(device, D3D12_HEAP_TYPE_READBACK, kRowPitch * kDestRows,
                                          D3D12_RESOURCE_STATE_COPY_DEST);
    ASSERT_NE(readback, nullptr);

    D3D12_RESOURCE_DESC source_desc, dest_desc;
    source.resource()->GetDesc(&source_desc);
    dest.resource()->GetDesc(&dest_desc);
    // Destination pitch in the low 10 bits, source pitch in the next 10, and the base difference
    // in the top 12, where a negative difference wraps modulo 4096. For the row one tile further
    // this is 2 | 2 << 10 | 1 << 20 = 0x100802; for k_16_16_16_16 into k_16_16 it is 2 | 4 << 10 =
    // 0x1002.
    const std::uint32_t address_constant =
        dest_pitch | (source_pitch << 10) | (((row.dest_base - row.source_base) & 0xFFF) << 20);
    // The readback buffer is mapped right after this call and the buffers are released later, so
    // the commands must have finished on the GPU when it returns.
    RunD3D12Commands(provider, [&](ID3D12GraphicsCommandList* list) {
      Transition(list, source.resource(), source.resource_state(), D3D12_RESOURCE_STATE_COPY_DEST);
      D3D12_TEXTURE_COPY_LOCATION to = {}, from = {};
      to.pResource = source.resource();
      to.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
      from.pResource = upload;
      from.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
      // The format comes from the created resource, not from the key, because the host format can
      // differ from the guest's, as it does for gamma. The copy needs the footprint to match the
      // resource.
      from.PlacedFootprint.Footprint = {source_desc.Format, source_width, kSourceRows, 1,
                                        UINT(kRowPitch)};
      list->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
      Transition(list, source.resource(), D3D12_RESOURCE_STATE_COPY_DEST,
                 D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
      Transition(list, dest.resource(), dest.resource_state(), D3D12_RESOURCE_STATE_RENDER_TARGET);

      // A target may carry a separate view for transfers. When it has one it is bound in place of
      // the draw view, since the pipeline's target format has to agree with the view.
      const D3D12_CPU_DESCRIPTOR_HANDLE rtv =
          (dest.descriptor_transfer_separate().empty() ? dest.descriptor_draw()
                                                       : dest.descriptor_transfer_separate())
              .GetHandle();
      list->OMSetRenderTargets(1, &rtv, FALSE, nullptr);
      // One tile row only. The viewport equals the area read back, so each destination texel gets
      // one pixel shader run at its own coordinates.
      const D3D12_VIEWPORT viewport = {0, 0, float(dest_width), float(kDestRows), 0, 1};
      const D3D12_RECT scissor = {0, 0, LONG(dest_width), LONG(kDestRows)};
      list->RSSetViewports(1, &viewport);
      list->RSSetScissorRects(1, &scissor);
      list->SetDescriptorHeaps(1, &heap);
      // The order matters: heap, then root signature, then its arguments. Setting a different root
      // signature drops the arguments, and a table handle must point into the heap that is bound.
      list->SetGraphicsRootSignature(root_signature);
      list->SetGraphicsRootDescriptorTable(0, heap->GetGPUDescriptorHandleForHeapStart());
      list->SetGraphicsRoot32BitConstant(1, address_constant, 0);
      list->SetPipelineState(pipelines[0]);
      list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
      const D3D12_VERTEX_BUFFER_VIEW view = {vertices->GetGPUVirtualAddress(), sizeof(quad), 8};
      list->IASetVertexBuffers(0, 1, &view);
      list->DrawInstanced(6, 1, 0, 0);

      Transition(list, dest.resource(), D3D12_RESOURCE_STATE_RENDER_TARGET,
                 D3D12_RESOURCE_STATE_COPY_SOURCE);
      D3D12_TEXTURE_COPY_LOCATION out = {}, in = {};
      out.pResource = readback;
      out.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
      out.PlacedFootprint.Footprint = {dest_desc.Format, dest_width, kDestRows, 1, UINT(kRowPitch)};
      in.pResource = dest.resource();
      in.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
      // Without the box the copy would take the whole texture, while the readback buffer has room
      // for kDestRows rows only.
      const D3D12_BOX box = {0, 0, 0, dest_width, kDestRows, 1};
      list->CopyTextureRegion(&out, 0, 0, 0, &in, &box);
    });

    ASSERT_EQ(readback->Map(0, nullptr, &mapping), S_OK);
    const auto* bytes = static_cast<const std::uint8_t*>(mapping);
    std::uint32_t wrong = 0;
    // Both loops stop at eight wrong texels, so a broken transfer does not flood the log.
    for (std::uint32_t y = 0; y < kDestRows && wrong < 8; ++y) {
      for (std::uint32_t x = 0; x < dest_width && wrong < 8; ++x) {
        // The address uses the destination's base, pitch and texel size, while the model was
        // filled with the source's. Looking the same word up through both layouts is what tests
        // the shader's address arithmetic.
        const std::uint32_t address =
            EdramResolveWordAddress(x, y, row.dest_base, dest_pitch, d64, false, 1, 1);
        const std::uint32_t expected[2] = {model.at(address), model.at(address + 1)};
        // Texels are 8 bytes for a gamma or a 64-bit destination and 4 otherwise; the two factors
        // never double together because format 1 is not a 64-bit one.
        const std::uint8_t* texel =
            bytes + y * kRowPitch + x * (row.dest_format == 1 ? 8 : 4) * (d64 ? 2 : 1);
        bool same = true;
        if (row.dest_format == 1) {
          // Linear unorm16 values of the guest's gamma bytes.
          std::uint16_t got[4];
          std::memcpy(got, texel, sizeof(got));
          // Red, green and blue bytes go through the curve and alpha is only scaled: alpha 0x80 is
          // expected as 128 * 257 = 32896. One step of 65535 is allowed either way for rounding.
          for (std::uint32_t i = 0; i < 4; ++i) {
            float value = float((expected[0] >> (8 * i)) & 0xFF) / 255.0f;
            if (i < 3) value = graphics::xenos::PWLGammaToLinear(value);
            const int code = int(std::lround(value * 65535.0f));
            same &= std::abs(int(got[i]) - code) <= 1;
          }
        } else {
          std::uint32_t got[2] = {};
          std::memcpy(got, texel, d64 ? 8 : 4);
          // The words are compared as integers, so NaN patterns must match bit for bit; as floats
          // a NaN would not even equal itself. The second word counts only for a 64-bit
          // destination.
          same = got[0] == expected[0] && (!d64 || got[1] == expected[1]);
          if (!same) {
            ADD_FAILURE() << "texel " << x << "," << y << ": " << std::hex << got[0] << " "
                          << got[1] << " expected " << expected[0] << " " << expected[1];
          }
        }
        if (!same) {
          ++wrong;
          if (row.dest_format == 1) ADD_FAILURE() << "texel " << x << "," << y;
        }
      }
    }
    readback->Unmap(0, nullptr);
    EXPECT_EQ(wrong, 0u);
    // The barriers were recorded straight into the list, so the target objects are told here which
    // state their resources ended in. These must match the last Transition of each resource above.
    source.SetResourceState(D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
    dest.SetResourceState(D3D12_RESOURCE_STATE_COPY_SOURCE);
    readback->Release();
    vertices->Release();
    heap->Release();
    upload->Release();
  }
}

// k_8_8_8_8 words into kD24S8 (depth by the colour-to-depth draw, stencil
// by the eight stencil-bit draws) and out of that depth into k_8_8_8_8
// again: the EDRAM words survive both owner changes, arbitrary depth codes,
// 0 and exactly 1.0 included; and a depth cleared in one host half-tile arrives in the other
// half of the colour.
TEST_F(D3D12TransferDrawVkd3dTest, ColorDepthColorRoundTripMatchesTheEdramModel) {
  auto backend = std::make_unique<D3D12BackendFixture>(std::move(provider_));
  ASSERT_TRUE(backend->ok());
  D3D12BackendCommandProcessor& processor = backend->processor();
  const ui::d3d12::D3D12Provider& provider = *processor.GetD3D12Provider();
  ID3D12Device* device = provider.GetDevice();
  D3D12RenderTargetCache& rt = *processor.render_target_cache();
  // The test writes stencil one bit at a time with eight draws, the path for a host whose pixel
  // shader cannot output a stencil reference.
  ASSERT_FALSE(rt.stencil_reference_output());
  constexpr std::uint32_t kPitch = 2, kWidth = 160, kRows = 16;
  constexpr std::uint64_t kRowPitch = 2048;

  // Depth uses the same base and pitch as the colour targets, so all four targets describe the
  // same EDRAM tiles.
  RenderTargetCache::RenderTargetKey depth_key = ColorKey(0, kPitch, 0);
  depth_key.is_depth = true;
  std::unique_ptr<RenderTargetCache::RenderTarget> color_made(
      rt.CreateRenderTarget(ColorKey(0, kPitch, 0)));
  std::unique_ptr<RenderTargetCache::RenderTarget> depth_made(rt.CreateRenderTarget(depth_key));
  std::unique_ptr<RenderTargetCache::RenderTarget> back_made(
      rt.CreateRenderTarget(ColorKey(0, kPitch, 0)));
  std::unique_ptr<RenderTargetCache::RenderTarget> depth2_made(rt.CreateRenderTarget(depth_key));
  ASSERT_TRUE(color_made && depth_made && back_made && depth2_made);
  auto& depth2 = static_cast<D3D12RenderTarget&>(*depth2_made);
  auto& color = static_cast<D3D12RenderTarget&>(*color_made);
  auto& depth = static_cast<D3D12RenderTarget&>(*depth_made);
  auto& back = static_cast<D3D12RenderTarget&>(*back_made);

  EdramModel model;
  ID3D12Resource* upload = qel::test::CreateD3D12Buffer(device, D3D12_HEAP_TYPE_UPLOAD, kRowPitch * kRows,
                                      D3D12_RESOURCE_STATE_GENERIC_READ);
  ASSERT_NE(upload, nullptr);
  void* mapping = nullptr;
  ASSERT_EQ(upload->Map(0, nullptr, &mapping), S_OK);
  for (std::uint32_t y = 0; y < kRows; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const std::uint32_t address = EdramResolveWordAddress(x, y, 0, kPitch, false, false, 1, 1);
      // Every stencil value with arbitrary depth codes, 1.0, 0 and the
      // powers of two (where the host depth's sum ties) among them.
      std::uint32_t code = SourceWord(address) >> 8;
      // Addresses ending in 0 get the code of depth 1.0, those ending in 1 get zero, and those
      // ending in 2 a single set bit that moves with the tile address. Address 82 has low bits 2
      // and 82 >> 4 = 5, so its code is 1 << 5 and its word 0x2000 plus the stencil byte.
      if ((address & 15) == 0) code = 0xFFFFFF;
      if ((address & 15) == 1) code = 0;
      if ((address & 15) == 2) code = 1u << ((address >> 4) % 24);
      // Depth sits in the upper 24 bits and stencil in the lower 8. The stencil byte counts along
      // the texels, so the 2560 of them use every value ten times.
      const std::uint32_t word = code << 8 | ((x + y * kWidth) & 0xFF);
      model.at(address) = word;
      std::memcpy(static_cast<std::uint8_t*>(mapping) + y * kRowPitch + x * 4, &word, 4);
    }
  }
  upload->Unmap(0, nullptr);

  auto get = [&](std::uint32_t mode, std::uint32_t source_format, std::uint32_t dest_format) {
    TransferShaderKey key;
    key.mode = mode;
    key.source_format = source_format;
    key.dest_format = dest_format;
    ID3D12PipelineState* const* pipelines = nullptr;
    backend->OnGpuThread([&] { pipelines = rt.GetOrCreateTransferPipelines(key); });
    return pipelines;
  };
  // The modes are raw numbers here: 0 is colour to depth, 4 colour to stencil, 3 depth and stencil
  // to colour, 2 depth to depth and 5 stencil to stencil. Modes 4 and 5 are indexed as arrays of
  // eight pipelines, one per stencil bit; the others use entry 0.
  ID3D12PipelineState* const* to_depth = get(0, 0, 0);
  ID3D12PipelineState* const* to_stencil = get(4, 0, 0);
  ID3D12PipelineState* const* to_color = get(3, 0, 0);
  ID3D12PipelineState* const* depth_to_depth = get(2, 0, 0);
  ID3D12PipelineState* const* depth_to_stencil = get(5, 0, 0);
  ASSERT_TRUE(to_depth && to_stencil && to_color && depth_to_depth && depth_to_stencil);

  D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {};
  heap_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
  heap_desc.NumDescriptors = 5;
  heap_desc.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
  ID3D12DescriptorHeap* heap = nullptr;
  ASSERT_EQ(device->CreateDescriptorHeap(&heap_desc, __uuidof(ID3D12DescriptorHeap),
                                         reinterpret_cast<void**>(&heap)),
            S_OK);
  const UINT increment =
      device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  D3D12_CPU_DESCRIPTOR_HANDLE cpu = heap->GetCPUDescriptorHandleForHeapStart();
  // The order fixes the numbers passed to gpu_view: 0 colour, 1 and 2 depth and stencil of the
  // first depth target, 3 and 4 those of the second. Moving an entry means changing the draws too.
  const D3D12_CPU_DESCRIPTOR_HANDLE views[5] = {
      color.descriptor_srv().GetHandle(), depth.descriptor_srv().GetHandle(),
      depth.descriptor_srv_stencil().GetHandle(), depth2.descriptor_srv().GetHandle(),
      depth2.descriptor_srv_stencil().GetHandle()};
  for (std::uint32_t i = 0; i < 5; ++i) {
    D3D12_CPU_DESCRIPTOR_HANDLE at = {cpu.ptr + i * increment};
    device->CopyDescriptorsSimple(1, at, views[i], D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  }
  auto gpu_view = [&](std::uint32_t i) {
    D3D12_GPU_DESCRIPTOR_HANDLE handle = heap->GetGPUDescriptorHandleForHeapStart();
    handle.ptr += i * increment;
    return handle;
  };

  const float quad[12] = {-1, 1, 1, 1, -1, -1, -1, -1, 1, 1, 1, -1};
  ID3D12Resource* vertices =
      qel::test::CreateD3D12Buffer(device, D3D12_HEAP_TYPE_UPLOAD, sizeof(quad), D3D12_RESOURCE_STATE_GENERIC_READ);
  ASSERT_NE(vertices, nullptr);
  ASSERT_EQ(vertices->Map(0, nullptr, &mapping), S_OK);
  std::memcpy(mapping, quad, sizeof(quad));
  vertices->Unmap(0, nullptr);
  ID3D12Resource* readback = qel::test::CreateD3D12Buffer(device, D3D12_HEAP_TYPE_READBACK, kRowPitch * kRows,
                                        D3D12_RESOURCE_STATE_COPY_DEST);
  ASSERT_NE(readback, nullptr);
  D3D12_RESOURCE_DESC color_desc, depth_desc;
  color.resource()->GetDesc(&color_desc);
  depth.resource()->GetDesc(&depth_desc);
  // Both pitches are 2 and all bases are 0, so one constant, 0x802, serves every draw of this
  // test.
  const std::uint32_t address_constant = kPitch | (kPitch << 10);

  // This host's Direct3D 12 layer copies both aspects of a depth plane
  // (which the validation layer refuses), so depth and stencil are checked
  // through the colour they transfer back into.
  auto copy_back = [&](ID3D12GraphicsCommandList* list) {
    // The caller must have moved `back` to the copy source state first. Both command lists end
    // with this copy into the same buffer, so the first result has to be read before the second
    // list runs.
    D3D12_TEXTURE_COPY_LOCATION out = {}, in = {};
    out.pResource = readback;
    out.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    out.PlacedFootprint.Footprint = {color_desc.Format, kWidth, kRows, 1, UINT(kRowPitch)};
    in.pResource = back.resource();
    in.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    const D3D12_BOX box = {0, 0, 0, kWidth, kRows, 1};
    list->CopyTextureRegion(&out, 0, 0, 0, &in, &box);
  };
  auto read_back = [&] {
    // Drops the padding between rows, 640 bytes used out of 2048, and returns a copy that stays
    // valid when the buffer is written again.
    std::vector<std::uint32_t> words(kWidth * kRows);
    // An EXPECT, because a fatal ASSERT can only be used in a function that returns void.
    EXPECT_EQ(readback->Map(0, nullptr, &mapping), S_OK);
    if (!mapping) return words;
    for (std::uint32_t y = 0; y < kRows; ++y) {
      std::memcpy(&words[y * kWidth], static_cast<const std::uint8_t*>(mapping) + y * kRowPitch,
                  kWidth * 4);
    }
    readback->Unmap(0, nullptr);
    return words;
  };
  // The first mismatches against `word`, and their count.
  auto mismatches = [&](const std::vector<std::uint32_t>& got,
                        const std::function<std::uint32_t(std::uint32_t, std::uint32_t)>& word,
                        std::string& report) {
    std::uint32_t count = 0;
    for (std::uint32_t y = 0; y < kRows; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        if (got[y * kWidth + x] == word(x, y)) continue;
        // Counting goes on past eight, so the total is right while the report stays short.
        if (++count <= 8) {
          report += fmt::format("sample {},{}: {:08X}, expected {:08X}\n", x, y,
                                got[y * kWidth + x], word(x, y));
        }
      }
    }
    return count;
  };
  auto check_back = [&](const std::function<std::uint32_t(std::uint32_t, std::uint32_t)>& word) {
    std::string report;
    // The message is only evaluated after the comparison has failed, by which time mismatches has
    // filled the report.
    EXPECT_EQ(mismatches(read_back(), word, report), 0u) << report;
  };

  RunD3D12Commands(provider, [&](ID3D12GraphicsCommandList* list) {
    Transition(list, color.resource(), color.resource_state(), D3D12_RESOURCE_STATE_COPY_DEST);
    D3D12_TEXTURE_COPY_LOCATION to = {}, from = {};
    to.pResource = color.resource();
    to.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    from.pResource = upload;
    from.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    from.PlacedFootprint.Footprint = {color_desc.Format, kWidth, kRows, 1, UINT(kRowPitch)};
    list->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
    Transition(list, color.resource(), D3D12_RESOURCE_STATE_COPY_DEST,
               D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
    Transition(list, depth.resource(), depth.resource_state(), D3D12_RESOURCE_STATE_DEPTH_WRITE);

    const D3D12_VIEWPORT viewport = {0, 0, float(kWidth), float(kRows), 0, 1};
    const D3D12_RECT scissor = {0, 0, LONG(kWidth), LONG(kRows)};
    list->RSSetViewports(1, &viewport);
    list->RSSetScissorRects(1, &scissor);
    list->SetDescriptorHeaps(1, &heap);
    list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    const D3D12_VERTEX_BUFFER_VIEW view = {vertices->GetGPUVirtualAddress(), sizeof(quad), 8};
    list->IASetVertexBuffers(0, 1, &view);

    const D3D12_CPU_DESCRIPTOR_HANDLE dsv = depth.descriptor_draw().GetHandle();
    // Gives both planes a known start. The bit draws build the stencil value up step by step, so
    // it must not begin with leftover bits.
    list->ClearDepthStencilView(dsv, D3D12_CLEAR_FLAG_DEPTH | D3D12_CLEAR_FLAG_STENCIL, 0.0f, 0, 0,
                                nullptr);
    list->OMSetRenderTargets(0, nullptr, FALSE, &dsv);
    list->OMSetStencilRef(0xFF);
    list->SetGraphicsRootSignature(rt.transfer_root_signature(0));
    list->SetGraphicsRootDescriptorTable(0, gpu_view(0));
    list->SetGraphicsRoot32BitConstant(1, address_constant, 0);
    list->SetPipelineState(to_depth[0]);
    list->DrawInstanced(6, 1, 0, 0);
    // The new root signature has another layout: parameter 0 is the stencil bit, 1 the source view
    // and 2 the address constant. All of them are set again because the switch drops the earlier
    // arguments.
    list->SetGraphicsRootSignature(rt.transfer_root_signature(3));
    list->SetGraphicsRootDescriptorTable(1, gpu_view(0));
    list->SetGraphicsRoot32BitConstant(2, address_constant, 0);
    // The constant and the pipeline must name the same bit. A stencil value of 0x11, for instance,
    // is made up by the draws for bits 0 and 4.
    for (std::uint32_t bit = 0; bit < 8; ++bit) {
      list->SetGraphicsRoot32BitConstant(0, 1u << bit, 0);
      list->SetPipelineState(to_stencil[bit]);
      list->DrawInstanced(6, 1, 0, 0);
    }

    // Depth and stencil are both finished before this point, because the next draw samples the two
    // planes of the same resource.
    Transition(list, depth.resource(), D3D12_RESOURCE_STATE_DEPTH_WRITE,
               D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
    Transition(list, back.resource(), back.resource_state(), D3D12_RESOURCE_STATE_RENDER_TARGET);
    const D3D12_CPU_DESCRIPTOR_HANDLE rtv = back.descriptor_draw().GetHandle();
    list->OMSetRenderTargets(1, &rtv, FALSE, nullptr);
    list->SetGraphicsRootSignature(rt.transfer_root_signature(2));
    list->SetGraphicsRootDescriptorTable(0, gpu_view(1));
    list->SetGraphicsRootDescriptorTable(1, gpu_view(2));
    list->SetGraphicsRoot32BitConstant(2, address_constant, 0);
    list->SetPipelineState(to_color[0]);
    list->DrawInstanced(6, 1, 0, 0);

    // The second command list starts with a barrier out of this same state, so the two have to be
    // changed together.
    Transition(list, depth.resource(), D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE,
               D3D12_RESOURCE_STATE_COPY_SOURCE);
    Transition(list, back.resource(), D3D12_RESOURCE_STATE_RENDER_TARGET,
               D3D12_RESOURCE_STATE_COPY_SOURCE);
    copy_back(list);
  });

  // The colour-to-depth draw must land on every code exactly; the way back
  // depends on how the host samples unorm24 depth. Either every word comes
  // back as it was (a host sampling to the nearest float), or every word as
  // this host's single-precision product gives it: exactly one of the two
  // for each sample, so a code stored one off fails both.
  {
    const std::vector<std::uint32_t> got = read_back();
    auto exact = [&](std::uint32_t x, std::uint32_t y) {
      return model.at(EdramResolveWordAddress(x, y, 0, kPitch, false, false, 1, 1));
    };
    auto sampled = [&](std::uint32_t x, std::uint32_t y) {
      const std::uint32_t word = exact(x, y);
      // Only the 24-bit depth code passes through the sampling model; the stencil byte is read as
      // an integer and has to come back unchanged in either case.
      return transfer_draw::Unorm24SampledAsSingleProduct(word >> 8) << 8 | (word & 0xFF);
    };
    std::string exact_report, sampled_report;
    const std::uint32_t off_exact = mismatches(got, exact, exact_report);
    const std::uint32_t off_sampled = mismatches(got, sampled, sampled_report);
    // One explanation must hold for all 2560 samples. A mix, with some samples matching only the
    // exact word and others only the sampled one, leaves both counts above zero and fails.
    EXPECT_TRUE(off_exact == 0 || off_sampled == 0)
        << off_exact << " samples differ from the EDRAM words:\n"
        << exact_report << off_sampled << " from the single-precision sampling:\n"
        << sampled_report;
    // The rows must tell the two apart, or the check above shows nothing.
    std::uint32_t differing = 0;
    for (std::uint32_t y = 0; y < kRows; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) differing += exact(x, y) != sampled(x, y);
    }
    EXPECT_GT(differing, 0u);
  }

  // Depth 1.0 and stencil 0x11 cleared into the host's left half of the
  // first tile: depth keeps its tile halves exchanged, so that is the right
  // half of the first tile's EDRAM columns, where the colour gets it, after
  // a depth-to-depth transfer (depth, then stencil bits) that keeps the
  // halves where they are.
  RunD3D12Commands(provider, [&](ID3D12GraphicsCommandList* list) {
    Transition(list, depth.resource(), D3D12_RESOURCE_STATE_COPY_SOURCE,
               D3D12_RESOURCE_STATE_DEPTH_WRITE);
    const D3D12_CPU_DESCRIPTOR_HANDLE dsv = depth.descriptor_draw().GetHandle();
    list->ClearDepthStencilView(dsv, D3D12_CLEAR_FLAG_DEPTH | D3D12_CLEAR_FLAG_STENCIL, 0.0f, 0, 0,
                                nullptr);
    const D3D12_RECT left_half = {0, 0, 40, LONG(kRows)};
    // Must follow the full clear, which would wipe it. The rectangle covers 40 of the tile's 80
    // columns, and depth 1.0 with stencil 0x11 makes the word 0xFFFFFF11.
    list->ClearDepthStencilView(dsv, D3D12_CLEAR_FLAG_DEPTH | D3D12_CLEAR_FLAG_STENCIL, 1.0f, 0x11,
                                1, &left_half);
    Transition(list, depth.resource(), D3D12_RESOURCE_STATE_DEPTH_WRITE,
               D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
    // A new command list inherits no viewport, heap, topology or vertex buffer from the one
    // before, so all of it is set again.
    const D3D12_VIEWPORT viewport = {0, 0, float(kWidth), float(kRows), 0, 1};
    const D3D12_RECT scissor = {0, 0, LONG(kWidth), LONG(kRows)};
    list->RSSetViewports(1, &viewport);
    list->RSSetScissorRects(1, &scissor);
    list->SetDescriptorHeaps(1, &heap);
    list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    const D3D12_VERTEX_BUFFER_VIEW view = {vertices->GetGPUVirtualAddress(), sizeof(quad), 8};
    list->IASetVertexBuffers(0, 1, &view);

    Transition(list, depth2.resource(), depth2.resource_state(), D3D12_RESOURCE_STATE_DEPTH_WRITE);
    const D3D12_CPU_DESCRIPTOR_HANDLE dsv2 = depth2.descriptor_draw().GetHandle();
    // The second depth target starts at zero, so the cleared half can only reach it through the
    // draws that follow.
    list->ClearDepthStencilView(dsv2, D3D12_CLEAR_FLAG_DEPTH | D3D12_CLEAR_FLAG_STENCIL, 0.0f, 0, 0,
                                nullptr);
    list->OMSetRenderTargets(0, nullptr, FALSE, &dsv2);
    list->OMSetStencilRef(0xFF);
    list->SetGraphicsRootSignature(rt.transfer_root_signature(1));
    list->SetGraphicsRootDescriptorTable(0, gpu_view(1));
    list->SetGraphicsRoot32BitConstant(1, address_constant, 0);
    list->SetPipelineState(depth_to_depth[0]);
    list->DrawInstanced(6, 1, 0, 0);
    // Same parameter layout as the colour-to-stencil draws, but the source is the first target's
    // stencil view, and its depth view is not bound.
    list->SetGraphicsRootSignature(rt.transfer_root_signature(4));
    list->SetGraphicsRootDescriptorTable(1, gpu_view(2));
    list->SetGraphicsRoot32BitConstant(2, address_constant, 0);
    for (std::uint32_t bit = 0; bit < 8; ++bit) {
      list->SetGraphicsRoot32BitConstant(0, 1u << bit, 0);
      list->SetPipelineState(depth_to_stencil[bit]);
      list->DrawInstanced(6, 1, 0, 0);
    }
    Transition(list, depth2.resource(), D3D12_RESOURCE_STATE_DEPTH_WRITE,
               D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);

    Transition(list, back.resource(), D3D12_RESOURCE_STATE_COPY_SOURCE,
               D3D12_RESOURCE_STATE_RENDER_TARGET);
    const D3D12_CPU_DESCRIPTOR_HANDLE rtv = back.descriptor_draw().GetHandle();
    list->OMSetRenderTargets(1, &rtv, FALSE, nullptr);
    list->SetGraphicsRootSignature(rt.transfer_root_signature(2));
    // Views 3 and 4 belong to the second depth target, so the colour shows the result of both
    // hops, not the first target directly.
    list->SetGraphicsRootDescriptorTable(0, gpu_view(3));
    list->SetGraphicsRootDescriptorTable(1, gpu_view(4));
    list->SetGraphicsRoot32BitConstant(2, address_constant, 0);
    list->SetPipelineState(to_color[0]);
    list->DrawInstanced(6, 1, 0, 0);
    Transition(list, back.resource(), D3D12_RESOURCE_STATE_RENDER_TARGET,
               D3D12_RESOURCE_STATE_COPY_SOURCE);
    copy_back(list);
  });
  // Host depth columns 0 to 39 appear as colour columns 40 to 79 in every row; the rest of the
  // first tile and the whole second tile stay zero. No sampling tolerance is given here: code
  // 0xFFFFFF has to return exactly.
  check_back([](std::uint32_t x, std::uint32_t) { return x >= 40 && x < 80 ? 0xFFFFFF11u : 0u; });

  // These repeat the last state each resource was moved to in the second list; a barrier added
  // there needs the matching change here.
  color.SetResourceState(D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
  depth.SetResourceState(D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
  back.SetResourceState(D3D12_RESOURCE_STATE_COPY_SOURCE);
  depth2.SetResourceState(D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
  // The buffers and the heap are raw COM pointers and need a Release each, while the render
  // targets are freed by their unique_ptrs.
  readback->Release();
  vertices->Release();
  heap->Release();
  upload->Release();
}

}  // namespace
}  // namespace qel::test
