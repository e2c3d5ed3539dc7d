// The swap's gamma ramp application shaders run on vkd3d and lavapipe with
// the command processor's root signatures, against a C++ model of the
// ramps; and the root signatures of the swap and of the resolve downscale
// created on the same device.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "d3d12_shaders.h"
#include "graphics/d3d12/swap_root_signatures.h"
#include "qel/core/wait_handle.h"
#include "qel/ui/d3d12/d3d12_layer.h"
#include "qel/ui/d3d12/d3d12_util.h"
#include "qel_test/dxbc_runner.h"
#include "qel_test/dxbc_tools.h"

namespace {

namespace shaders = qel::ui::d3d12::shaders;
namespace d3d12 = qel::graphics::d3d12;
namespace util = qel::ui::d3d12::util;

// Releases what it keeps when it goes.
class Objects {
 public:
  ~Objects() {
    for (IUnknown* object : objects_) object->Release();
  }
  // Takes over the caller's reference without an AddRef, so an object is kept once and not
  // released elsewhere. Null is passed through and not stored, which lets a creation call be
  // wrapped directly and its result tested afterwards.
  template <typename T>
  T* Keep(T* object) {
    if (object) objects_.push_back(object);
    return object;
  }

 private:
  std::vector<IUnknown*> objects_;
};

// Returns null on failure, so callers can wrap the call in Keep and check several resources
// together. The reference returned is the caller's to release.
ID3D12Resource* CreateResource(ID3D12Device* device, D3D12_HEAP_TYPE heap_type,
                               const D3D12_RESOURCE_DESC& desc, D3D12_RESOURCE_STATES state) {
  D3D12_HEAP_PROPERTIES heap = {};
  heap.Type = heap_type;
  ID3D12Resource* resource = nullptr;
  if (device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, state, nullptr,
                                      __uuidof(ID3D12Resource),
                                      reinterpret_cast<void**>(&resource)) != S_OK) {
    return nullptr;
  }
  return resource;
}

// Direct3D 12 accepts a buffer only with these fixed values: height, depth, mip and sample counts
// of 1, a row-major layout and the unknown format, which the zero initialisation supplies.
D3D12_RESOURCE_DESC BufferDesc(std::uint64_t size) {
  D3D12_RESOURCE_DESC desc = {};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
  desc.Width = size;
  desc.Height = 1;
  desc.DepthOrArraySize = 1;
  desc.MipLevels = 1;
  desc.SampleDesc.Count = 1;
  desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
  return desc;
}

// The layout stays at zero, the unknown one, so the driver arranges the texels as it likes. That
// is why they go in and out through buffer copies with footprints instead of through a mapping.
D3D12_RESOURCE_DESC TextureDesc(DXGI_FORMAT format, std::uint32_t width, std::uint32_t height,
                                D3D12_RESOURCE_FLAGS flags) {
  D3D12_RESOURCE_DESC desc = {};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  desc.Width = width;
  desc.Height = height;
  desc.DepthOrArraySize = 1;
  desc.MipLevels = 1;
  desc.Format = format;
  desc.SampleDesc.Count = 1;
  desc.Flags = flags;
  return desc;
}

// The caller tracks states by hand: the before state has to be the one the resource is in at that
// point of the list.
void Transition(ID3D12GraphicsCommandList* list, ID3D12Resource* resource,
                D3D12_RESOURCE_STATES before, D3D12_RESOURCE_STATES after) {
  D3D12_RESOURCE_BARRIER barrier = {};
  barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  barrier.Transition.pResource = resource;
  barrier.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
  barrier.Transition.StateBefore = before;
  barrier.Transition.StateAfter = after;
  list->ResourceBarrier(1, &barrier);
}

// Direct3D 12 wants the rows of a texture held in a buffer to start at multiples of 256 bytes. The
// rounding in Run masks with this value minus one, so it has to stay a power of two.
constexpr std::uint32_t kRowPitch = 256;

// Describes an image laid out in a buffer, at offset 0 unless the caller changes it. The pitch is
// in bytes and already rounded up to kRowPitch.
D3D12_TEXTURE_COPY_LOCATION Footprint(ID3D12Resource* buffer, DXGI_FORMAT format,
                                      std::uint32_t width, std::uint32_t height,
                                      std::uint32_t pitch) {
  D3D12_TEXTURE_COPY_LOCATION location = {};
  location.pResource = buffer;
  location.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  location.PlacedFootprint.Footprint.Format = format;
  location.PlacedFootprint.Footprint.Width = width;
  location.PlacedFootprint.Footprint.Height = height;
  location.PlacedFootprint.Footprint.Depth = 1;
  location.PlacedFootprint.Footprint.RowPitch = pitch;
  return location;
}

// The subresource index stays 0, the sole mip level of the sole array slice that TextureDesc
// allows.
D3D12_TEXTURE_COPY_LOCATION Subresource0(ID3D12Resource* texture) {
  D3D12_TEXTURE_COPY_LOCATION location = {};
  location.pResource = texture;
  location.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  return location;
}

// The ramps as the base command processor stores them: the table as 256
// 10:10:10:2 words, then the PWL ramp as 128 x 3 words of {base, delta}.
struct Ramps {
  // Each word has ten bits per channel from bit 0 up, and two alpha bits on top. GammaModel looks
  // up each channel with its own code, so one colour can draw on three different words.
  std::uint32_t table[256];
  // 128 segments with three consecutive words each, one per channel, the base in the low 16 bits
  // and the delta in the high 16. Segment 2, channel 1 is word 7.
  std::uint32_t pwl[384];
};

Ramps MakeRamps() {
  Ramps ramps = {};
  for (std::uint32_t i = 0; i < 256; ++i) {
    // Three different curves, so that swapped channels show.
    const std::uint32_t r = (i * 4 + 3) & 1023, g = 1023 - i * 4, b = (i * i) >> 6;
    // The curves stay within ten bits, so no field spills into the next: at i = 255 they are 1023,
    // 3 and 1016. At i = 16 they are 67, 959 and 4.
    ramps.table[i] = r | (g << 10) | (b << 20) | (3u << 30);
  }
  for (std::uint32_t segment = 0; segment < 128; ++segment) {
    for (std::uint32_t c = 0; c < 3; ++c) {
      // The bases of neighbouring segments are 512 apart while the deltas stay below that, so the
      // curve jumps at each segment boundary and a wrong segment shows. Segment 2, channel 2 gets
      // base 1024 + 194 = 1218 and delta 64 + 6 + 10 = 80.
      const std::uint32_t base = (segment * 512 + c * 97) & 0xFFFF;
      const std::uint32_t delta = (c == 1 ? 100 : 64 + segment * 3 + c * 5) & 0xFFFF;
      ramps.pwl[segment * 3 + c] = base | (delta << 16);
    }
  }
  return ramps;
}

// Extracts the ten bits at the shift and scales them so that 1023 becomes exactly 1.0.
float Unorm10(std::uint32_t word, std::uint32_t shift) {
  return float((word >> shift) & 1023) / 1023.0f;
}

// The model of one pixel: the source's codes to the output colour and, for
// FXAA, its luma in alpha.
std::array<float, 4> GammaModel(const Ramps& ramps, bool pwl, bool luma,
                                const std::uint32_t codes[3]) {
  // Alpha is 1 unless the luma replaces it, which is what the variants without luma are expected
  // to write.
  std::array<float, 4> out = {0.0f, 0.0f, 0.0f, 1.0f};
  if (pwl) {
    for (std::uint32_t c = 0; c < 3; ++c) {
      // The upper seven bits of the 10-bit code choose the segment, the lower three the position
      // in it in eighths. Code 21 is segment 2 at 5/8: for channel 0 the base is 1024 and the
      // delta 70, so the value is 1024 + 43.75 = 1067.75 before scaling.
      const std::uint32_t word = ramps.pwl[(codes[c] >> 3) * 3 + c];
      const float value = std::fma(float(codes[c] & 7) * 0.125f, float(word >> 16),
                                   float(word & 0xFFFF));
      // With the ramps of MakeRamps the sum above is exact in a float, so this product is the one
      // rounding step, and the test can ask for equal bits. The clamp is needed: code 1023 in
      // channel 2 gives 65616.125, which scales to about 1.002.
      out[c] = std::clamp(value * 1.52737048e-05f, 0.0f, 1.0f);
    }
  } else {
    // Red is taken from the highest colour field and blue from the lowest, so the red output
    // follows the curve MakeRamps calls b, and blue the one it calls r.
    out[0] = Unorm10(ramps.table[codes[0]], 20);
    out[1] = Unorm10(ramps.table[codes[1]], 10);
    out[2] = Unorm10(ramps.table[codes[2]], 0);
  }
  // The luma is that of the colour after the ramp, not of the source codes. The weights add up to
  // 1, so it stays between 0 and 1 like the channels.
  if (luma) out[3] = out[0] * 0.299f + out[1] * 0.587f + out[2] * 0.114f;
  return out;
}


// RGBA texels, rows top to bottom.
struct Texels {
  std::uint32_t width;
  std::uint32_t height;
  std::vector<std::array<float, 4>> texels;

  // Coordinates may lie outside the image and are moved to the nearest edge texel, so At(-1, 3)
  // reads the texel at 0, 3. Sample relies on this at the borders. The image must not be empty.
  const std::array<float, 4>& At(std::int32_t x, std::int32_t y) const {
    x = std::clamp(x, 0, std::int32_t(width) - 1);
    y = std::clamp(y, 0, std::int32_t(height) - 1);
    return texels[std::size_t(y) * width + std::size_t(x)];
  }
  // Bilinear, clamping to the edges, at level 0.
  std::array<float, 4> Sample(float u, float v) const {
    // Texel centres lie at halves, so u = 5.5 / 37 gives x = 5 with no fraction, up to rounding,
    // and reads one column unmixed.
    const float x = u * float(width) - 0.5f, y = v * float(height) - 0.5f;
    // Floor is needed before the integer cast, which rounds towards zero. For x = -0.25 it gives
    // column -1 and fraction 0.75; the cast alone would give column 0 and a negative weight.
    const float x0 = std::floor(x), y0 = std::floor(y);
    const float fx = x - x0, fy = y - y0;
    std::array<float, 4> out;
    for (std::uint32_t k = 0; k < 4; ++k) {
      const std::int32_t ix = std::int32_t(x0), iy = std::int32_t(y0);
      const float top = At(ix, iy)[k] * (1.0f - fx) + At(ix + 1, iy)[k] * fx;
      const float bottom = At(ix, iy + 1)[k] * (1.0f - fx) + At(ix + 1, iy + 1)[k] * fx;
      out[k] = top * (1.0f - fy) + bottom * fy;
    }
    return out;
  }
};

// Has the same weights as the luma in GammaModel and ignores the fourth element, so it can be
// applied to a texel whose alpha already holds a luma.
float Luma(const std::array<float, 4>& rgb) {
  return rgb[0] * 0.299f + rgb[1] * 0.587f + rgb[2] * 0.114f;
}

// FXAA of one pixel from the input whose alpha holds the luma.
std::array<float, 3> FxaaModel(const Texels& in, std::uint32_t px, std::uint32_t py,
                               bool extreme) {
  // The first threshold is relative to the brightest luma nearby, the second an absolute floor for
  // dark areas. Both are lower for the extreme quality, which therefore blends fainter edges, and
  // its span lets the samples lie further apart.
  const float threshold = extreme ? 0.063f : 0.166f;
  const float threshold_min = extreme ? 0.0312f : 0.0833f;
  const float span = extreme ? 12.0f : 8.0f;
  const float tx = 1.0f / float(in.width), ty = 1.0f / float(in.height);
  const float u = (float(px) + 0.5f) * tx, v = (float(py) + 0.5f) * ty;
  const std::array<float, 4> m = in.Sample(u, v);
  // The neighbours are the four diagonal ones, one texel away, and just their alpha is used. At
  // the image border the clamping in At repeats the edge texels.
  const float nw = in.Sample(u - tx, v - ty)[3], ne = in.Sample(u + tx, v - ty)[3];
  const float sw = in.Sample(u - tx, v + ty)[3], se = in.Sample(u + tx, v + ty)[3];
  const float low = std::min({nw, ne, sw, se, m[3]});
  const float high = std::max({nw, ne, sw, se, m[3]});
  // Too little contrast keeps the pixel. For lumas 0.7 and 0.6 the normal quality needs
  // max(0.0833, 0.7 * 0.166) = 0.116 and keeps it; the extreme one needs max(0.0312, 0.7 * 0.063)
  // = 0.044 and goes on to blend.
  if (!(high - low >= std::max(threshold_min, high * threshold))) return {m[0], m[1], m[2]};
  // The direction runs along the edge, across the luma gradient: the difference between top and
  // bottom goes to dx, the one between left and right to dy. With the upper lumas 1 and the lower
  // ones 0, dx is -2 and dy is 0, a horizontal edge.
  float dx = -((nw + ne) - (sw + se)), dy = (nw + sw) - (ne + se);
  // Keeps the divisor below above zero when one component is 0, as on a horizontal or vertical
  // edge. The 1/128 covers neighbours that are all nearly black.
  const float reduce = std::max((nw + ne + sw + se) * 0.25f * 0.125f, 1.0f / 128.0f);
  const float scale = 1.0f / (std::min(std::abs(dx), std::abs(dy)) + reduce);
  // The clamp works in texels, and the factor tx then turns them into texture coordinates. In the
  // example of dx = -2, reduce is 0.0625 and the scale 16, so -32 texels are cut to -8, or to -12
  // for the extreme quality.
  dx = std::clamp(dx * scale, -span, span) * tx;
  dy = std::clamp(dy * scale, -span, span) * ty;
  // Samples along the direction with the pixel at t = 0, so -0.5 and 0.5 are the two ends of the
  // span.
  auto at = [&](float t) { return in.Sample(u + dx * t, v + dy * t); };
  std::array<float, 4> a, b;
  // The inner pair lies a sixth of the span to either side of the pixel, the outer pair at its
  // ends.
  const std::array<float, 4> a1 = at(1.0f / 3.0f - 0.5f), a2 = at(2.0f / 3.0f - 0.5f);
  const std::array<float, 4> b1 = at(-0.5f), b2 = at(0.5f);
  for (std::uint32_t k = 0; k < 4; ++k) {
    a[k] = 0.5f * (a1[k] + a2[k]);
    // Gives each of the four samples a quarter: half of a is already a quarter of each inner one.
    b[k] = a[k] * 0.5f + 0.25f * (b1[k] + b2[k]);
  }
  const float luma_b = Luma(b);
  // A luma outside the range of the pixel and its neighbours means that the outer samples reached
  // something beyond this edge, so the inner pair alone is used.
  const std::array<float, 4>& result = luma_b < low || luma_b > high ? a : b;
  return {result[0], result[1], result[2]};
}

// Run builds every resource for one pass and calls Submit, which blocks until the GPU is done. The
// tests fill a Pass and compare the texels that come back. The device and queue come from the
// runner of the base class.
class D3D12SwapShadersRun : public qel::test::DxbcRunnerTest {
 protected:
  void SetUp() override {
    if (std::string missing = qel::test::MissingDxbcTools(); !missing.empty()) {
      // The skip returns at once, so the base class set-up does not run when a tool is missing.
      GTEST_SKIP() << missing;
    }
    DxbcRunnerTest::SetUp();
  }

  ::testing::AssertionResult Submit(ID3D12GraphicsCommandList* list, Objects& objects) {
    ID3D12Device* device = runner_->provider().GetDevice();
    if (list->Close() != S_OK) return ::testing::AssertionFailure() << "List not closed";
    ID3D12CommandList* lists[] = {list};
    ID3D12CommandQueue* queue = runner_->provider().GetDirectQueue();
    queue->ExecuteCommandLists(1, lists);
    // A new fence starts at 0 and the queue sets it to 1 after the submitted list, so reaching 1
    // means that the list has finished.
    ID3D12Fence* fence = nullptr;
    if (device->CreateFence(0, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence),
                            reinterpret_cast<void**>(&fence)) != S_OK) {
      return ::testing::AssertionFailure() << "No fence";
    }
    objects.Keep(fence);
    std::unique_ptr<qel::thread::Event> done = qel::thread::Event::CreateAutoResetEvent(false);
    // The order matters: the signal is queued behind the list, then the event is tied to the
    // value, then the wait begins. If the fence is already at 1 by then, the event is set
    // immediately and the wait still ends. Run needs this wait before it maps the readback buffer.
    if (queue->Signal(fence, 1) != S_OK ||
        fence->SetEventOnCompletion(1, qel::ui::d3d12::layer::EventHandle(*done)) != S_OK ||
        qel::thread::Wait(done.get(), false) != qel::thread::WaitResult::kSuccess) {
      return ::testing::AssertionFailure() << "The GPU work did not complete";
    }
    return ::testing::AssertionSuccess();
  }

  // One dispatch of a swap pass: the shader with its root signature, root
  // constants (parameter 0), the destination UAV (parameter 1), the source
  // texture (parameter 2) and, for the gamma passes, the ramp (parameter 3).
  struct Pass {
    std::span<const std::uint32_t> shader;
    ID3D12RootSignature* (*root_signature)(const qel::ui::d3d12::D3D12Provider&);
    // Copied to root parameter 0 from its first constant on, floats as their bits. The tests check
    // the count against that of the root signature.
    std::vector<std::uint32_t> constants;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    DXGI_FORMAT source_format = DXGI_FORMAT_UNKNOWN;
    // Has to agree with source_format, as the row size is computed from it. The default suits both
    // gamma formats; the FXAA test sets 16.
    std::uint32_t source_texel_bytes = 4;
    // Rows top to bottom, tightly packed.
    std::vector<std::uint8_t> source;
    // Not owned, so it has to outlive the call of Run. Null means a pass without parameter 3, as
    // for FXAA.
    const Ramps* ramps = nullptr;
    // Chooses which part of the ramp buffer is viewed and in which format; it has no effect
    // without ramps.
    bool pwl = false;
  };

  // Runs the pass over a width x height output in groups of 16 x 8 into a
  // R32G32B32A32_FLOAT destination two pixels wider and taller, cleared to
  // -2; returns the whole destination, rows top to bottom.
  ::testing::AssertionResult Run(const Pass& pass, std::vector<float>& destination) {
    const std::span<const std::uint32_t> shader = pass.shader;
    const std::uint32_t width = pass.width, height = pass.height;
    const bool pwl = pass.pwl;
    // Checked ahead of the pipeline, so that a shader that does not convert is reported as such
    // and not as a refused pipeline.
    if (::testing::AssertionResult valid = qel::test::DxbcConvertsToValidSpirv(shader); !valid) {
      return valid;
    }
    const qel::ui::d3d12::D3D12Provider& provider = runner_->provider();
    ID3D12Device* device = provider.GetDevice();
    Objects objects;
    ID3D12RootSignature* root_signature =
        objects.Keep(pass.root_signature(provider));
    if (!root_signature) return ::testing::AssertionFailure() << "No root signature";
    ID3D12PipelineState* pipeline = objects.Keep(
        util::CreateComputePipeline(device, shader.data(), shader.size_bytes(), root_signature));
    if (!pipeline) return ::testing::AssertionFailure() << "vkd3d refused the pipeline";

    // The two extra columns and rows catch writes past the output, which a destination of the
    // exact size would silently drop.
    const std::uint32_t dest_width = width + 2, dest_height = height + 2;
    const DXGI_FORMAT source_format = pass.source_format;
    const std::uint32_t source_row = width * pass.source_texel_bytes;
    // Rounds up to the next multiple of 256: 37 texels of 4 bytes are 148 bytes and take 256,
    // while 1024 texels are 4096 and stay.
    const std::uint32_t source_pitch = (source_row + kRowPitch - 1) & ~(kRowPitch - 1);
    // The row copies below read height full rows from the vector, so a wrong size has to stop
    // here.
    if (pass.source.size() != std::size_t(source_row) * height) {
      return ::testing::AssertionFailure() << "The source has the wrong size";
    }
    const std::uint32_t dest_pitch = (dest_width * 16 + kRowPitch - 1) & ~(kRowPitch - 1);
    const std::uint32_t source_bytes = source_pitch * height;
    const std::uint32_t dest_bytes = dest_pitch * dest_height;
    ID3D12Resource* ramp =
        pass.ramps ? objects.Keep(CreateResource(device, D3D12_HEAP_TYPE_UPLOAD,
                                                 BufferDesc(sizeof(Ramps)),
                                                 D3D12_RESOURCE_STATE_GENERIC_READ))
                   : nullptr;
    // One buffer carries both images: the source rows first, then the initial contents of the
    // destination from byte source_bytes on.
    ID3D12Resource* upload = objects.Keep(
        CreateResource(device, D3D12_HEAP_TYPE_UPLOAD, BufferDesc(source_bytes + dest_bytes),
                       D3D12_RESOURCE_STATE_GENERIC_READ));
    ID3D12Resource* readback =
        objects.Keep(CreateResource(device, D3D12_HEAP_TYPE_READBACK, BufferDesc(dest_bytes),
                                    D3D12_RESOURCE_STATE_COPY_DEST));
    ID3D12Resource* source = objects.Keep(
        CreateResource(device, D3D12_HEAP_TYPE_DEFAULT,
                       TextureDesc(source_format, width, height, D3D12_RESOURCE_FLAG_NONE),
                       D3D12_RESOURCE_STATE_COPY_DEST));
    ID3D12Resource* dest = objects.Keep(CreateResource(
        device, D3D12_HEAP_TYPE_DEFAULT,
        TextureDesc(DXGI_FORMAT_R32G32B32A32_FLOAT, dest_width, dest_height,
                    D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS),
        D3D12_RESOURCE_STATE_COPY_DEST));
    // A null ramp is an error just when the pass asked for one.
    if ((pass.ramps && !ramp) || !upload || !readback || !source || !dest) {
      return ::testing::AssertionFailure() << "No buffers or textures";
    }
    void* mapped = nullptr;
    // An empty range states that the CPU will not read the mapped memory, which is merely written.
    const D3D12_RANGE nothing_read = {0, 0};
    if (ramp) {
      if (ramp->Map(0, &nothing_read, &mapped) != S_OK) {
        return ::testing::AssertionFailure() << "Cannot map the ramp";
      }
      std::memcpy(mapped, pass.ramps, sizeof(Ramps));
      ramp->Unmap(0, nullptr);
    }
    if (upload->Map(0, &nothing_read, &mapped) != S_OK) {
      return ::testing::AssertionFailure() << "Cannot map the upload buffer";
    }
    auto* bytes = static_cast<std::uint8_t*>(mapped);
    // Copied row by row because the vector is tightly packed and the buffer rows are padded to the
    // pitch.
    for (std::uint32_t y = 0; y < height; ++y) {
      std::memcpy(bytes + y * source_pitch, &pass.source[std::size_t(y) * source_row], source_row);
    }
    // The expected outputs lie between 0 and 1, so -2 cannot be mistaken for a result, and it is
    // exact in a float, so untouched texels can be compared for equality.
    const float sentinel[4] = {-2.0f, -2.0f, -2.0f, -2.0f};
    for (std::uint32_t y = 0; y < dest_height; ++y) {
      for (std::uint32_t x = 0; x < dest_width; ++x) {
        std::memcpy(bytes + source_bytes + y * dest_pitch + x * 16, sentinel, 16);
      }
    }
    upload->Unmap(0, nullptr);

    D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {};
    heap_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
    // The slots follow the root parameters: destination, source, ramp for 1, 2 and 3. Without a
    // ramp the third slot stays unwritten and is not bound either.
    heap_desc.NumDescriptors = 3;
    heap_desc.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
    ID3D12DescriptorHeap* heap = nullptr;
    if (device->CreateDescriptorHeap(&heap_desc, __uuidof(ID3D12DescriptorHeap),
                                     reinterpret_cast<void**>(&heap)) != S_OK) {
      return ::testing::AssertionFailure() << "No descriptor heap";
    }
    objects.Keep(heap);
    // The distance between descriptors depends on the device, so it is asked for and used for both
    // the CPU and the GPU handles.
    const std::uint32_t view_size = provider.GetViewDescriptorSize();
    D3D12_CPU_DESCRIPTOR_HANDLE cpu = heap->GetCPUDescriptorHandleForHeapStart();
    D3D12_UNORDERED_ACCESS_VIEW_DESC uav = {};
    uav.Format = DXGI_FORMAT_R32G32B32A32_FLOAT;
    uav.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
    device->CreateUnorderedAccessView(dest, nullptr, &uav, cpu);
    cpu.ptr += view_size;
    D3D12_SHADER_RESOURCE_VIEW_DESC srv = {};
    srv.Format = source_format;
    srv.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
    srv.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    srv.Texture2D.MipLevels = 1;
    device->CreateShaderResourceView(source, &srv, cpu);
    cpu.ptr += view_size;
    // As the swap writes the ramp views: the table from element 0, the PWL
    // ramp from element 256.
    if (ramp && pwl) {
      // Both ramp formats take 4 bytes per element, so element 256 is byte 1024, directly behind
      // the table.
      util::CreateBufferTypedSRV(device, cpu, ramp, DXGI_FORMAT_R16G16_UINT, 384, 256);
    } else if (ramp) {
      util::CreateBufferTypedSRV(device, cpu, ramp, DXGI_FORMAT_R10G10B10A2_UNORM, 256, 0);
    }

    ID3D12CommandAllocator* allocator = nullptr;
    if (device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                       __uuidof(ID3D12CommandAllocator),
                                       reinterpret_cast<void**>(&allocator)) != S_OK) {
      return ::testing::AssertionFailure() << "No command allocator";
    }
    objects.Keep(allocator);
    ID3D12GraphicsCommandList* list = nullptr;
    if (device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator, nullptr,
                                  __uuidof(ID3D12GraphicsCommandList),
                                  reinterpret_cast<void**>(&list)) != S_OK) {
      return ::testing::AssertionFailure() << "No command list";
    }
    objects.Keep(list);
    D3D12_TEXTURE_COPY_LOCATION source_location = Subresource0(source);
    D3D12_TEXTURE_COPY_LOCATION source_upload =
        Footprint(upload, source_format, width, height, source_pitch);
    list->CopyTextureRegion(&source_location, 0, 0, 0, &source_upload, nullptr);
    D3D12_TEXTURE_COPY_LOCATION dest_location = Subresource0(dest);
    D3D12_TEXTURE_COPY_LOCATION dest_upload = Footprint(
        upload, DXGI_FORMAT_R32G32B32A32_FLOAT, dest_width, dest_height, dest_pitch);
    dest_upload.PlacedFootprint.Offset = source_bytes;
    list->CopyTextureRegion(&dest_location, 0, 0, 0, &dest_upload, nullptr);
    Transition(list, source, D3D12_RESOURCE_STATE_COPY_DEST,
               D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
    Transition(list, dest, D3D12_RESOURCE_STATE_COPY_DEST,
               D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    // The heap is set before the tables that point into it, and the root signature before the
    // constants and tables, which are arguments to it.
    list->SetDescriptorHeaps(1, &heap);
    list->SetComputeRootSignature(root_signature);
    list->SetComputeRoot32BitConstants(0, UINT(pass.constants.size()), pass.constants.data(), 0);
    D3D12_GPU_DESCRIPTOR_HANDLE gpu = heap->GetGPUDescriptorHandleForHeapStart();
    // Each table begins one descriptor after the previous one, so parameter n uses slot n - 1 of
    // the heap.
    for (UINT parameter = 1; parameter <= (ramp ? 3u : 2u); ++parameter) {
      list->SetComputeRootDescriptorTable(parameter, gpu);
      gpu.ptr += view_size;
    }
    list->SetPipelineState(pipeline);
    // Rounds up to whole groups: 37 x 21 takes 3 x 3 groups, which is 48 x 24 threads. The threads
    // past the output must not write, and the border of the destination shows whether they do.
    list->Dispatch((width + 15) / 16, (height + 7) / 8, 1);
    // Besides changing the state, the barrier makes the copy wait for the shader's writes.
    Transition(list, dest, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
               D3D12_RESOURCE_STATE_COPY_SOURCE);
    D3D12_TEXTURE_COPY_LOCATION dest_readback = Footprint(
        readback, DXGI_FORMAT_R32G32B32A32_FLOAT, dest_width, dest_height, dest_pitch);
    list->CopyTextureRegion(&dest_readback, 0, 0, 0, &dest_location, nullptr);
    if (::testing::AssertionResult submitted = Submit(list, objects); !submitted) {
      return submitted;
    }
    const D3D12_RANGE read_range = {0, dest_bytes};
    if (readback->Map(0, &read_range, &mapped) != S_OK) {
      return ::testing::AssertionFailure() << "Cannot map the readback buffer";
    }
    destination.resize(std::size_t(dest_width) * dest_height * 4);
    // Drops the padding of the rows, so callers find a texel at (y * dest_width + x) * 4. The
    // vector is first touched after the GPU work has succeeded; a failed run leaves it as it was.
    for (std::uint32_t y = 0; y < dest_height; ++y) {
      std::memcpy(&destination[std::size_t(y) * dest_width * 4],
                  static_cast<const std::uint8_t*>(mapped) + y * dest_pitch, dest_width * 16);
    }
    const D3D12_RANGE nothing_written = {0, 0};
    readback->Unmap(0, &nothing_written);
    return ::testing::AssertionSuccess();
  }
};

TEST_F(D3D12SwapShadersRun, GammaRampsEqualTheModel) {
  const Ramps ramps = MakeRamps();
  struct Case {
    const char* name;
    std::span<const std::uint32_t> shader;
    bool pwl;
    bool luma;
  };
  const Case shader_cases[] = {
      {"table", shaders::apply_gamma_table_cs, false, false},
      {"table with luma", shaders::apply_gamma_table_fxaa_luma_cs, false, true},
      {"PWL", shaders::apply_gamma_pwl_cs, true, false},
      {"PWL with luma", shaders::apply_gamma_pwl_fxaa_luma_cs, true, true},
  };
  struct Image {
    const char* name;
    std::uint32_t width;
    std::uint32_t height;
  };
  // A ramp of every code in one row, and an image whose size is not a
  // multiple of the 16 x 8 groups.
  const Image images[] = {{"ramp", 256, 1}, {"image", 37, 21}};
  for (const Case& c : shader_cases) {
    for (const Image& image : images) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << image.name);
      // The codes are 10 bits wide for the PWL ramp and 8 bits for the table, matching the source
      // formats chosen below.
      const std::uint32_t code_count = c.pwl ? 1024 : 256;
      // The one-row image is widened to 1024 for PWL, as 256 pixels could not hold every code.
      const std::uint32_t width = c.pwl && image.height == 1 ? 1024 : image.width;
      std::vector<std::uint32_t> codes(std::size_t(width) * image.height * 3);
      for (std::uint32_t i = 0; i < width * image.height; ++i) {
        // Every code in each channel, the channels apart.
        codes[i * 3] = i % code_count;
        // The factor 7 is odd and the count a power of two, so this channel also goes through
        // every code before repeating. For the table, pixel 0 has the codes 0, 3 and 255, and
        // pixel 1 has 1, 10 and 254.
        codes[i * 3 + 1] = (i * 7 + 3) % code_count;
        codes[i * 3 + 2] = (code_count - 1 - i % code_count);
      }
      Pass pass;
      pass.shader = c.shader;
      pass.root_signature = d3d12::CreateGammaRampRootSignature;
      // What the swap sets: the output size.
      pass.constants = {width, image.height};
      ASSERT_EQ(pass.constants.size(), d3d12::kGammaRampRootConstantCount);
      pass.width = width;
      pass.height = image.height;
      // Front buffers as the guest formats give them: 8-bit codes for the
      // table, 10-bit ones for PWL.
      pass.source_format = c.pwl ? DXGI_FORMAT_R10G10B10A2_UNORM : DXGI_FORMAT_R8G8B8A8_UNORM;
      pass.ramps = &ramps;
      pass.pwl = c.pwl;
      for (std::uint32_t i = 0; i < width * image.height; ++i) {
        const std::uint32_t* rgb = &codes[i * 3];
        const std::uint32_t word = c.pwl
                                       ? rgb[0] | (rgb[1] << 10) | (rgb[2] << 20) | (3u << 30)
                                       : rgb[0] | (rgb[1] << 8) | (rgb[2] << 16) | (255u << 24);
        // Lowest byte first, so red, in the lowest bits, comes first in memory as both formats
        // expect.
        for (std::uint32_t k = 0; k < 4; ++k) pass.source.push_back(std::uint8_t(word >> (k * 8)));
      }
      std::vector<float> out;
      ASSERT_TRUE(Run(pass, out));
      const std::uint32_t dest_width = width + 2;
      // Goes over the two extra rows and columns as well, to check the border.
      for (std::uint32_t y = 0; y < image.height + 2; ++y) {
        for (std::uint32_t x = 0; x < dest_width; ++x) {
          SCOPED_TRACE(::testing::Message() << "pixel " << x << ", " << y);
          const float* texel = &out[(std::size_t(y) * dest_width + x) * 4];
          if (x >= width || y >= image.height) {
            // Nothing past the output.
            for (std::uint32_t k = 0; k < 4; ++k) ASSERT_EQ(texel[k], -2.0f) << k;
            continue;
          }
          const std::array<float, 4> expected =
              GammaModel(ramps, c.pwl, c.luma, &codes[(y * width + x) * 3]);
          // The table's 10-bit values reach the shader through the
          // driver's conversion, which may differ from x / 1023 in the
          // last bit.
          for (std::uint32_t k = 0; k < 3; ++k) {
            if (c.pwl) {
              ASSERT_EQ(texel[k], expected[k]) << k;
            } else {
              ASSERT_NEAR(texel[k], expected[k], 1e-7f) << k;
            }
          }
          if (c.luma) {
            // The luma is a sum of three products, whose last bits depend on how the shader rounds
            // or fuses them.
            ASSERT_NEAR(texel[3], expected[3], 1e-6f);
          } else {
            ASSERT_EQ(texel[3], 1.0f);
          }
        }
      }
    }
  }
}

TEST_F(D3D12SwapShadersRun, FxaaKeepsFlatImagesAndSmoothsEdgesAsTheModel) {
  struct Case {
    const char* name;
    std::span<const std::uint32_t> shader;
    bool extreme;
  };
  const Case shader_cases[] = {
      {"FXAA", shaders::fxaa_cs, false},
      {"extreme FXAA", shaders::fxaa_extreme_cs, true},
  };
  constexpr std::uint32_t kWidth = 37, kHeight = 21;
  struct Image {
    const char* name;
    bool edge;
    std::array<float, 4> first;
    std::array<float, 4> second;
    // Whether the normal and the extreme quality find the edge.
    bool normal_smooths;
    bool extreme_smooths;
  };
  // The faint edge's contrast, 0.1 at luma 0.7, lies between the two
  // qualities' thresholds.
  const Image images[] = {
      {"flat", false, {0.9f, 0.2f, 0.4f, 0.0f}, {}, false, false},
      {"diagonal edge", true, {0.9f, 0.2f, 0.4f, 0.0f}, {0.1f, 0.8f, 0.3f, 0.0f}, true, true},
      {"faint diagonal edge", true, {0.7f, 0.7f, 0.7f, 0.0f}, {0.6f, 0.6f, 0.6f, 0.0f}, false,
       true},
  };
  for (const Case& c : shader_cases) {
    for (const Image& image : images) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << image.name);
      Texels in{kWidth, kHeight, {}};
      for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
          // The edge is slanted, not along rows or columns: in row 4 the second colour begins at x
          // = 7, since 6 * 2 is not above 4 * 3.
          std::array<float, 4> texel = image.edge && x * 2 > y * 3 ? image.second : image.first;
          // Replaces the zero alpha from the table of images, because the pass and the model both
          // read the luma from there.
          texel[3] = Luma(texel);
          in.texels.push_back(texel);
        }
      }
      Pass pass;
      pass.shader = c.shader;
      pass.root_signature = d3d12::CreateFxaaRootSignature;
      // Root constants are plain 32-bit words, so the inverse sizes are passed as the bits of
      // their floats.
      const float inverse[2] = {1.0f / float(kWidth), 1.0f / float(kHeight)};
      pass.constants = {kWidth, kHeight, std::bit_cast<std::uint32_t>(inverse[0]),
                        std::bit_cast<std::uint32_t>(inverse[1])};
      ASSERT_EQ(pass.constants.size(), d3d12::kFxaaRootConstantCount);
      pass.width = kWidth;
      pass.height = kHeight;
      pass.source_format = DXGI_FORMAT_R32G32B32A32_FLOAT;
      pass.source_texel_bytes = 16;
      pass.source.resize(in.texels.size() * 16);
      std::memcpy(pass.source.data(), in.texels.data(), pass.source.size());
      std::vector<float> out;
      ASSERT_TRUE(Run(pass, out));
      std::uint32_t smoothed = 0;
      for (std::uint32_t y = 0; y < kHeight + 2; ++y) {
        for (std::uint32_t x = 0; x < kWidth + 2; ++x) {
          SCOPED_TRACE(::testing::Message() << "pixel " << x << ", " << y);
          const float* texel = &out[(std::size_t(y) * (kWidth + 2) + x) * 4];
          if (x >= kWidth || y >= kHeight) {
            for (std::uint32_t k = 0; k < 4; ++k) ASSERT_EQ(texel[k], -2.0f) << k;
            continue;
          }
          // The model works on the same texels that were uploaded, so both sides start from equal
          // input.
          const std::array<float, 3> expected = FxaaModel(in, x, y, c.extreme);
          const std::array<float, 4>& original = in.At(std::int32_t(x), std::int32_t(y));
          // Beyond the model's own rounding at texel centres.
          if (std::abs(expected[0] - original[0]) > 1e-3f ||
              std::abs(expected[1] - original[1]) > 1e-3f ||
              std::abs(expected[2] - original[2]) > 1e-3f) {
            // Counts the pixels the model changes, not the shader. The comparison below then ties
            // the shader's output to the model.
            ++smoothed;
          }
          for (std::uint32_t k = 0; k < 3; ++k) {
            if (image.edge) {
              // The driver's filter weights are not the model's floats.
              ASSERT_NEAR(texel[k], expected[k], 2e-3f) << k;
            } else {
              // Without any contrast the pass has to return the source colour bit for bit.
              ASSERT_EQ(texel[k], original[k]) << k;
            }
          }
          // The luma in the source's alpha is not passed on: the output is opaque.
          ASSERT_EQ(texel[3], 1.0f);
        }
      }
      // An edge that is found must exercise the blend, not only keep
      // pixels.
      if (c.extreme ? image.extreme_smooths : image.normal_smooths) {
        // More than kHeight pixels means more than one per row on average, so the blend ran along
        // the edge and not at a few stray pixels.
        EXPECT_GT(smoothed, kHeight);
      } else {
        EXPECT_EQ(smoothed, 0u);
      }
    }
  }
}

// Covers creation alone, without a dispatch. It is the one test here that touches the resolve
// downscale signature.
TEST_F(D3D12SwapShadersRun, RootSignaturesAreCreated) {
  const qel::ui::d3d12::D3D12Provider& provider = runner_->provider();
  struct Case {
    const char* name;
    ID3D12RootSignature* (*create)(const qel::ui::d3d12::D3D12Provider&);
  };
  const Case cases[] = {
      {"gamma ramp", d3d12::CreateGammaRampRootSignature},
      {"FXAA", d3d12::CreateFxaaRootSignature},
      {"resolve downscale", d3d12::CreateResolveDownscaleRootSignature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ID3D12RootSignature* root_signature = c.create(provider);
    // The assertion leaves the test just when the pointer is null, so there is nothing to release
    // on that path.
    ASSERT_NE(root_signature, nullptr);
    root_signature->Release();
  }
}

}  // namespace
