// Guest draws executed end to end on vkd3d and lavapipe with the validation
// layer on: PM4 streams that load builder shaders, set the registers and
// constants and draw, and the host render target read back and compared
// with the C++ coverage reference.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../../ui/d3d12/d3d12_test_fixture.h"
#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/deferred_command_list.h"
#include "graphics/d3d12/render_target_cache.h"
#include "qel/graphics/register_file.h"
#include "qel/memory/physical_heap.h"
#include "qel_test/coverage_raster.h"
#include "qel_test/d3d12_backend_fixture.h"
#include "qel_test/log_capture.h"
#include "qel_test/pm4_builder.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/triangle_frame.h"
#include "target_readback.h"

namespace qel::test {
namespace {


constexpr std::uint32_t kPhysicalWindow = 0xA0000000;
constexpr std::uint32_t kPm4Address = 0x10000;
constexpr std::uint32_t kPm4Dwords = 0x4000;
constexpr std::uint32_t kVertexAddress = 0x40000;
constexpr std::uint32_t kSide = 64;
// RGBA8 as read back, little-endian: 0xAABBGGRR.
constexpr std::uint32_t kBlue = 0xFFFF0000;
constexpr std::uint32_t kRed = 0xFF0000FF;

enum PrimitiveType : std::uint32_t {
  kPointList = 1,
  kTriangleList = 4,
  kRectangleList = 8,
  kQuadList = 13,
};

struct Shape {
  PrimitiveType type;
  std::vector<CoverageRaster::Point> vertices;
};

// The reference itself: triangles sharing an edge cover each pixel once,
// whichever is drawn first, and the winding does not matter.
TEST(CoverageRaster, SharedEdgesBelongToOneTriangleAndWindingDoesNotMatter) {
  using P = CoverageRaster::Point;
  // The square's diagonal runs through the centres of (0, 3), (1, 2),
  // (2, 1) and (3, 0): the lower right triangle's top-left edge.
  const P upper[3] = {{0, 0}, {4, 0}, {0, 4}};
  const P lower[3] = {{4, 0}, {4, 4}, {0, 4}};
  CoverageRaster upper_first(4, 4, 0), lower_first(4, 4, 0), reversed(4, 4, 0);
  upper_first.FillTriangle(upper[0], upper[1], upper[2], 1);
  upper_first.FillTriangle(lower[0], lower[1], lower[2], 2);
  lower_first.FillTriangle(lower[0], lower[1], lower[2], 2);
  lower_first.FillTriangle(upper[0], upper[1], upper[2], 1);
  reversed.FillTriangle(upper[2], upper[1], upper[0], 1);
  reversed.FillTriangle(lower[1], lower[0], lower[2], 2);
  EXPECT_EQ(upper_first.Compare(lower_first.pixels()).count, 0u);
  EXPECT_EQ(upper_first.Compare(reversed.pixels()).count, 0u);
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t x = 0; x < 4; ++x) {
      SCOPED_TRACE(std::to_string(x) + ", " + std::to_string(y));
      EXPECT_EQ(upper_first.at(x, y), x + y < 3 ? 1u : 2u);
    }
  }
  // A rectangle takes the centres inside its left and top edges only.
  CoverageRaster rectangle(4, 4, 0);
  rectangle.FillRectangle(0.5, 0.5, 2.5, 2.5, 7);
  EXPECT_EQ(rectangle.at(0, 0), 7u);
  EXPECT_EQ(rectangle.at(1, 1), 7u);
  EXPECT_EQ(rectangle.at(2, 0), 0u);
  EXPECT_EQ(rectangle.at(0, 2), 0u);
  const CoverageRaster::Difference difference = rectangle.Compare(upper_first.pixels());
  EXPECT_EQ(difference.count, 16u);
  EXPECT_NE(difference.first_lines.find("(0, 0): 00000001 != 00000007"), std::string::npos);
}

class D3D12DrawVkd3dTest : public D3D12Test {
 protected:
  void MakeBackend() {
    backend_ = std::make_unique<D3D12BackendFixture>(std::move(provider_));
    ASSERT_TRUE(backend_->ok());
    processor_ = &backend_->processor();
    auto* window = static_cast<memory::PhysicalHeap*>(
        backend_->runtime().memory().LookupHeap(kPhysicalWindow));
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(window->AllocFixed(kPhysicalWindow, 0x100000, 0x10000, memory::kAllocCommit,
                                   memory::kProtectRead | memory::kProtectWrite));
  }
  void TearDown() override {
    processor_ = nullptr;
    if (backend_) provider_ = backend_->Shutdown();
    backend_.reset();
    D3D12Test::TearDown();
  }
  std::uint8_t* Guest(std::uint32_t address) {
    return backend_->runtime().memory().TranslatePhysical(address);
  }

  // The registers of a 64x64 8888 colour target drawn in window pixels
  // (no clipping, no viewport transform, no half-pixel offset), blending
  // off.
  void BeginStream(Pm4Builder& pm4);
  static void WriteTargetState(Pm4Builder& pm4) {
    auto set = [&](std::uint32_t index, std::uint32_t value) { pm4.Type0(index, {value}); };
    set(graphics::RB_SURFACE_INFO, kSide);
    set(graphics::RB_COLOR_INFO, 0);
    set(graphics::RB_COLOR_MASK, 0xF);
    set(graphics::RB_BLENDCONTROL0, 0x00010001);
    set(graphics::RB_DEPTHCONTROL, 0);
    set(graphics::RB_MODECONTROL, 4);
    set(graphics::PA_CL_CLIP_CNTL, 0);
    set(graphics::PA_CL_VTE_CNTL, 0x3F);
    set(graphics::PA_CL_VPORT_XSCALE, std::bit_cast<std::uint32_t>(32.0f));
    set(graphics::PA_CL_VPORT_XOFFSET, std::bit_cast<std::uint32_t>(32.0f));
    set(graphics::PA_CL_VPORT_YSCALE, std::bit_cast<std::uint32_t>(-32.0f));
    set(graphics::PA_CL_VPORT_YOFFSET, std::bit_cast<std::uint32_t>(32.0f));
    set(graphics::PA_CL_VPORT_ZSCALE, std::bit_cast<std::uint32_t>(1.0f));
    set(graphics::PA_CL_VPORT_ZOFFSET, 0);
    set(graphics::PA_SU_VTX_CNTL, 1);
    set(graphics::PA_SU_SC_MODE_CNTL, 0);
    set(graphics::PA_SC_WINDOW_OFFSET, 0);
    set(graphics::PA_SC_WINDOW_SCISSOR_TL, 1u << 31);
    set(graphics::PA_SC_WINDOW_SCISSOR_BR, (kSide << 16) | kSide);
    set(graphics::PA_SC_SCREEN_SCISSOR_TL, 0);
    set(graphics::PA_SC_SCREEN_SCISSOR_BR, (kSide << 16) | kSide);
    // Vertex indices are clamped to this range.
    set(graphics::VGT_MIN_VTX_INDX, 0);
    set(graphics::VGT_MAX_VTX_INDX, 0xFFFFFF);
  }

  // One draw of `vertices` (at `vertex_address`, big-endian floats) in a
  // colour of pixel constant c0.
  void WriteDraw(Pm4Builder& pm4, PrimitiveType type,
                 const std::vector<CoverageRaster::Point>& vertices, std::uint32_t vertex_address,
                 const float (&color)[4]) {
    auto* out = reinterpret_cast<std::uint32_t*>(Guest(vertex_address));
    for (std::size_t i = 0; i < vertices.size(); ++i) {
      out[2 * i] = __builtin_bswap32(std::bit_cast<std::uint32_t>(float(vertices[i].x / 32 - 1)));
      out[2 * i + 1] =
          __builtin_bswap32(std::bit_cast<std::uint32_t>(float(1 - vertices[i].y / 32)));
    }
    const std::uint32_t bytes = std::uint32_t(vertices.size() * 8);
    // Type 3, 8-in-32 swapped.
    pm4.SetConstant(pm4::ConstantType::kFetch, 0, {vertex_address | 3, bytes | 2});
    pm4.SetConstant(
        pm4::ConstantType::kAlu, 256 * 4,
        {std::bit_cast<std::uint32_t>(color[0]), std::bit_cast<std::uint32_t>(color[1]),
         std::bit_cast<std::uint32_t>(color[2]), std::bit_cast<std::uint32_t>(color[3])});
    pm4.DrawIndx({.primitive_type = type,
                  .source_select = 2,
                  .index_count = std::uint32_t(vertices.size())});
  }

  // Runs `dword_count` dwords of the stream from `start_address` on the
  // "GPU Commands" thread, then copies colour target 0's top-left 64x64
  // into a readback buffer and waits for the GPU.
  std::vector<std::uint32_t> ExecuteAndReadBack(std::uint32_t start_address,
                                                std::uint32_t dword_count) {
    std::vector<std::uint32_t> pixels;
    backend_->OnGpuThread([&] {
      processor_->ExecutePacket(start_address, dword_count);
      DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
      pixels = ReadBackColorTarget0(*processor_, kSide, &format);
      if (format != DXGI_FORMAT_UNKNOWN) {
        EXPECT_EQ(format, DXGI_FORMAT_R8G8B8A8_UNORM);
      }
    });
    return pixels;
  }

  std::unique_ptr<D3D12BackendFixture> backend_;
  D3D12BackendCommandProcessor* processor_ = nullptr;
};

// The reference of a shape drawn in `value` over `raster`; a point list's
// points are squares of `point_diameter` pixels around each vertex.
void FillShape(CoverageRaster& raster, const Shape& shape, double point_diameter,
               std::uint32_t value) {
  const auto& v = shape.vertices;
  switch (shape.type) {
    case kPointList:
      for (const CoverageRaster::Point& p : v) {
        const double r = point_diameter / 2;
        raster.FillRectangle(p.x - r, p.y - r, p.x + r, p.y + r, value);
      }
      break;
    case kTriangleList:
      for (std::size_t i = 0; i + 2 < v.size(); i += 3) {
        raster.FillTriangle(v[i], v[i + 1], v[i + 2], value);
      }
      break;
    case kRectangleList:
      for (std::size_t i = 0; i + 2 < v.size(); i += 3) {
        raster.FillQuad(v[i], v[i + 1],
                        {v[i + 1].x + v[i + 2].x - v[i].x, v[i + 1].y + v[i + 2].y - v[i].y},
                        v[i + 2], value);
      }
      break;
    case kQuadList:
      for (std::size_t i = 0; i + 3 < v.size(); i += 4) {
        raster.FillQuad(v[i], v[i + 1], v[i + 2], v[i + 3], value);
      }
      break;
  }
}

constexpr float kBlueColor[4] = {0, 0, 1, 1};
constexpr float kRedColor[4] = {1, 0, 0, 1};

// The target state, both shaders and a blue background covering the target.
void D3D12DrawVkd3dTest::BeginStream(Pm4Builder& pm4) {
  WriteTargetState(pm4);
  pm4.ImLoadImmediate(0, TrianglePositionVertexShader());
  pm4.ImLoadImmediate(1, TriangleConstantColorPixelShader(0));
  WriteDraw(pm4, kTriangleList, {{0, 0}, {64, 0}, {0, 64}, {64, 0}, {64, 64}, {0, 64}},
            kVertexAddress, kBlueColor);
}

TEST_F(D3D12DrawVkd3dTest, GuestDrawsLeaveTheReferencePixels) {
  struct Case {
    const char* name;
    Shape shape;
    // In pixels; PA_SU_POINT_SIZE holds eighths.
    std::uint32_t point_diameter = 0;
  };
  const Case cases[] = {
      // Vertices on pixel corners: the diagonal passes through centres,
      // which the top-left rule decides.
      {"triangle", {kTriangleList, {{4, 4}, {60, 4}, {4, 60}}}},
      {"triangles sharing an edge",
       {kTriangleList, {{10, 2}, {50, 30}, {6, 62}, {10, 2}, {62, 10}, {50, 30}}}},
      {"point sprites", {kPointList, {{32, 24}, {9, 50}}}, 16},
      {"rectangle list", {kRectangleList, {{8, 12}, {40, 12}, {8, 52}}}},
      // force_convert_quad_lists_to_triangle_lists at its default: the
      // backend converts quads itself, as vkd3d draws nothing with lines
      // with adjacency, and says so once as it starts.
      {"quad list", {kQuadList, {{16, 4}, {56, 20}, {48, 60}, {4, 40}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    MakeBackend();
    if (HasFatalFailure()) return;
    EXPECT_EQ(log.Count(spdlog::level::info,
                        "D3D12 primitive processor: quad lists are converted to triangle lists, "
                        "as the device draws nothing with the lines with adjacency their geometry "
                        "shader expands",
                        "gpu"),
              1);

    Pm4Builder pm4(Guest(kPm4Address), kPm4Address, kPm4Dwords);
    BeginStream(pm4);
    if (c.point_diameter) {
      const std::uint32_t eighths = c.point_diameter * 8;
      pm4.Type0(graphics::PA_SU_POINT_SIZE, {(eighths << 16) | eighths});
      pm4.Type0(graphics::PA_SU_POINT_MINMAX, {0xFFFFu << 16});
    }
    WriteDraw(pm4, c.shape.type, c.shape.vertices, kVertexAddress + 0x1000, kRedColor);
    const std::vector<std::uint32_t> pixels = ExecuteAndReadBack(kPm4Address, pm4.write_index());

    CoverageRaster expected(kSide, kSide, kBlue);
    FillShape(expected, c.shape, c.point_diameter, kRed);
    const CoverageRaster::Difference difference = expected.Compare(pixels);
    EXPECT_EQ(difference.count, 0u) << difference.first_lines;

    provider_ = backend_->Shutdown();
    backend_.reset();
  }
}

// A guest viewport wider or taller than any Direct3D 12 target (vkd3d
// hands it to Vulkan, whose device takes at most 16384 pixels an axis) is
// clamped to what the device takes: the layer reports nothing, and a
// rectangle inside the target still lands where the guest placed it.
TEST_F(D3D12DrawVkd3dTest, AViewportBeyondTheDeviceLimitIsClampedAndDrawsTheReference) {
  struct Row {
    const char* name;
    float x_scale;
    float y_scale;
  };
  const Row rows[] = {
      {"wide", 32768.0f, -32.0f},
      {"tall", 32.0f, -32768.0f},
      {"tmp4096", 4096.0f, -32.0f},
      {"tmp1024", 1024.0f, -32.0f},
      {"tmp16384", 16384.0f, -32.0f},
      {"wide and tall", 32768.0f, -32768.0f},
  };
  MakeBackend();
  if (HasFatalFailure()) return;
  const Shape rectangle = {kTriangleList, {{8, 12}, {56, 12}, {8, 52}, {56, 12}, {56, 52}, {8, 52}}};
  // Each row's vertices in a page of their own: the GPU's copy of guest
  // memory keeps the last row's.
  std::uint32_t vertex_address = kVertexAddress;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    vertex_address += 0x1000;
    Pm4Builder pm4(Guest(kPm4Address), kPm4Address, kPm4Dwords);
    BeginStream(pm4);
    pm4.Type0(graphics::PA_CL_VPORT_XSCALE, {std::bit_cast<std::uint32_t>(row.x_scale)});
    pm4.Type0(graphics::PA_CL_VPORT_YSCALE, {std::bit_cast<std::uint32_t>(row.y_scale)});
    // The vertices the fixture's position shader takes to the same pixels
    // through the larger scales (powers of two: exact).
    Shape scaled = rectangle;
    for (CoverageRaster::Point& p : scaled.vertices) {
      const double clip_x = (p.x - 32) / row.x_scale;
      const double clip_y = (p.y - 32) / row.y_scale;
      p.x = 32 * (clip_x + 1);
      p.y = 32 * (1 - clip_y);
    }
    WriteDraw(pm4, scaled.type, scaled.vertices, vertex_address, kRedColor);
    const std::vector<std::uint32_t> pixels = ExecuteAndReadBack(kPm4Address, pm4.write_index());

    CoverageRaster expected(kSide, kSide, kBlue);
    FillShape(expected, rectangle, 0, kRed);
    const CoverageRaster::Difference difference = expected.Compare(pixels);
    EXPECT_EQ(difference.count, 0u) << difference.first_lines;
  }
}

// A triangle list through each of the 96 vertex fetch constants, the
// vertex layouts taken in turn, 32 constants a frame in cells of their own:
// the same table as the Vulkan backend's.
TEST_F(D3D12DrawVkd3dTest, EveryVertexFetchConstantDrawsTheReference) {
  MakeBackend();
  if (HasFatalFailure()) return;
  const TriangleTarget target = {.width = kSide, .height = kSide};
  const std::span<const TriangleFetchLayout> layouts = TriangleFetchLayouts();
  for (std::uint32_t first = 0; first < 96; first += 32) {
    SCOPED_TRACE("constants " + std::to_string(first) + " to " + std::to_string(first + 31));
    Pm4Builder pm4(Guest(kPm4Address), kPm4Address, kPm4Dwords);
    BeginStream(pm4);
    CoverageRaster expected(kSide, kSide, kBlue);
    for (std::uint32_t slot = first; slot < first + 32; ++slot) {
      const TriangleFetchLayout& layout = layouts[slot % layouts.size()];
      const std::vector<RasterPoint> points = TriangleFetchCellPoints(slot - first);
      pm4.ImLoadImmediate(0, TriangleFetchVertexShader(slot, layout));
      WriteTriangleFetchedDraw(pm4, backend_->runtime().memory(), target, slot, layout,
                               kVertexAddress + 0x1000 + slot * 0x100, points,
                               TriangleFetchColor(slot));
      expected.FillTriangle({points[0].x, points[0].y}, {points[1].x, points[1].y},
                            {points[2].x, points[2].y},
                            TrianglePacked8888(TriangleFetchColor(slot)));
    }
    const std::vector<std::uint32_t> pixels = ExecuteAndReadBack(kPm4Address, pm4.write_index());
    const CoverageRaster::Difference difference = expected.Compare(pixels);
    EXPECT_EQ(difference.count, 0u) << difference.first_lines;
  }
}

TEST_F(D3D12DrawVkd3dTest, AVertexBufferRewrittenBetweenFramesDrawsTheNewVertices) {
  MakeBackend();
  if (HasFatalFailure()) return;
  constexpr std::uint32_t kShapeVertices = kVertexAddress + 0x1000;
  const Shape first = {kTriangleList, {{4, 4}, {40, 4}, {4, 40}}};
  const Shape second = {kTriangleList, {{60, 60}, {20, 60}, {60, 20}}};

  Pm4Builder pm4(Guest(kPm4Address), kPm4Address, kPm4Dwords);
  BeginStream(pm4);
  WriteDraw(pm4, first.type, first.vertices, kShapeVertices, kRedColor);
  pm4.Swap(0, kSide, kSide);
  std::vector<std::uint32_t> pixels = ExecuteAndReadBack(kPm4Address, pm4.write_index());
  CoverageRaster expected(kSide, kSide, kBlue);
  FillShape(expected, first, 0, kRed);
  CoverageRaster::Difference difference = expected.Compare(pixels);
  EXPECT_EQ(difference.count, 0u) << difference.first_lines;

  // The next frame: the guest CPU writes new vertices through its window
  // (the write watch sees it) and draws with the same fetch constant, as a
  // game refilling a dynamic buffer does. The fetch constant matches the
  // range requested last, so only the residency bit tells that the buffer
  // must be looked at again.
  auto* window = reinterpret_cast<volatile std::uint32_t*>(
      backend_->runtime().memory().TranslateVirtual(kPhysicalWindow + kShapeVertices));
  for (std::size_t i = 0; i < second.vertices.size(); ++i) {
    window[2 * i] =
        __builtin_bswap32(std::bit_cast<std::uint32_t>(float(second.vertices[i].x / 32 - 1)));
    window[2 * i + 1] =
        __builtin_bswap32(std::bit_cast<std::uint32_t>(float(1 - second.vertices[i].y / 32)));
  }
  const std::uint32_t frame_start = pm4.write_index();
  pm4.SetConstant(pm4::ConstantType::kFetch, 0, {kShapeVertices | 3, 3 * 8 | 2});
  pm4.DrawIndx({.primitive_type = kTriangleList, .source_select = 2, .index_count = 3});
  pixels = ExecuteAndReadBack(kPm4Address + frame_start * 4, pm4.write_index() - frame_start);
  // Drawn over the first frame's pixels.
  FillShape(expected, second, 0, kRed);
  difference = expected.Compare(pixels);
  EXPECT_EQ(difference.count, 0u) << difference.first_lines;
}

// Guest stores between two draws whose fetch constant was written once:
// a vertex buffer rewritten in place (within a frame, and across a frame
// end), an index buffer rewritten, and a memory export destination that a
// draw reads as vertices rewritten. The next draw shows the new data, as a
// repetition where repetitions are on; a draw after it with nothing
// rewritten uploads nothing to the shared memory.
TEST_F(D3D12DrawVkd3dTest, GuestStoresBetweenDrawsReachTheNextDraw) {
  ScopedSetting no_readback("readback_memexport", "false");
  constexpr std::uint32_t kGreen = 0xFF00FF00;
  constexpr float kGreenColor[4] = {0, 1, 0, 1};
  // Away from the 64-page run of the background's buffer, which a guest
  // store next to it would invalidate too.
  constexpr std::uint32_t kVertices = 0x80000;
  constexpr std::uint32_t kIndices = 0x88000;
  constexpr std::uint32_t kExported = 0x90000;
  const std::vector<CoverageRaster::Point> before = {{4, 4}, {40, 4}, {4, 40}};
  const std::vector<CoverageRaster::Point> after = {{60, 60}, {20, 60}, {60, 20}};
  // Stores as the game's code makes them: through the physical window,
  // where the write watch sees them, on a thread other than the GPU's.
  auto window = [&](std::uint32_t address) {
    return reinterpret_cast<volatile std::uint32_t*>(
        backend_->runtime().memory().TranslateVirtual(kPhysicalWindow + address));
  };
  auto store_vertices = [&](std::uint32_t address,
                            const std::vector<CoverageRaster::Point>& points) {
    volatile std::uint32_t* out = window(address);
    for (std::size_t i = 0; i < points.size(); ++i) {
      out[2 * i] = __builtin_bswap32(std::bit_cast<std::uint32_t>(float(points[i].x / 32 - 1)));
      out[2 * i + 1] =
          __builtin_bswap32(std::bit_cast<std::uint32_t>(float(1 - points[i].y / 32)));
    }
  };
  auto store_indices = [&](std::uint16_t a, std::uint16_t b, std::uint16_t c) {
    volatile std::uint32_t* out = window(kIndices);
    out[0] = __builtin_bswap32((std::uint32_t(a) << 16) | b);
    out[1] = __builtin_bswap32(std::uint32_t(c) << 16);
  };
  auto draw_auto = [](Pm4Builder& pm4) {
    pm4.DrawIndx({.primitive_type = kTriangleList, .source_select = 2, .index_count = 3});
  };
  auto draw_indexed = [](Pm4Builder& pm4) {
    pm4.DrawIndx({.primitive_type = kTriangleList, .source_select = 0, .index_count = 3},
                 kIndices, 3, pm4::Endian::k8in16);
  };
  auto fetch_from = [](Pm4Builder& pm4, std::uint32_t address, std::uint32_t points) {
    pm4.SetConstant(pm4::ConstantType::kFetch, 0, {address | 3, (points * 8) | 2});
  };
  auto color = [](Pm4Builder& pm4, const float (&value)[4]) {
    pm4.SetConstant(pm4::ConstantType::kAlu, 256 * 4,
                    {std::bit_cast<std::uint32_t>(value[0]), std::bit_cast<std::uint32_t>(value[1]),
                     std::bit_cast<std::uint32_t>(value[2]), std::bit_cast<std::uint32_t>(value[3])});
  };
  struct Row {
    const char* name;
    // Writes the data and the draws of `before` (the last one in the colour
    // already set); then the stores, and the draw packet alone.
    std::function<void(Pm4Builder&)> draw_before;
    std::function<void()> rewrite;
    std::function<void(Pm4Builder&)> draw_again;
    bool frame_end;
  };
  const Row rows[] = {
      {"a vertex buffer within the frame",
       [&](Pm4Builder& pm4) {
         store_vertices(kVertices, before);
         fetch_from(pm4, kVertices, 3);
         draw_auto(pm4);
       },
       [&] { store_vertices(kVertices, after); }, draw_auto, false},
      {"a vertex buffer across a frame end",
       [&](Pm4Builder& pm4) {
         store_vertices(kVertices, before);
         fetch_from(pm4, kVertices, 3);
         draw_auto(pm4);
       },
       [&] { store_vertices(kVertices, after); }, draw_auto, true},
      {"an index buffer",
       [&](Pm4Builder& pm4) {
         std::vector<CoverageRaster::Point> both = before;
         both.insert(both.end(), after.begin(), after.end());
         store_vertices(kVertices, both);
         store_indices(0, 1, 2);
         fetch_from(pm4, kVertices, 6);
         draw_indexed(pm4);
       },
       [&] { store_indices(3, 4, 5); }, draw_indexed, false},
      {"a memory export destination read as vertices",
       [&](Pm4Builder& pm4) {
         // The exporting draw copies the vertices into kExported as
         // k_32_32_FLOAT, which the next draw reads.
         store_vertices(kVertices, before);
         pm4.ImLoadImmediate(0, TriangleExportingPositionVertexShader());
         WriteTriangleExportStream(pm4, kExported, 37, 2, 3);
         fetch_from(pm4, kVertices, 3);
         draw_auto(pm4);
         pm4.ImLoadImmediate(0, TrianglePositionVertexShader());
         fetch_from(pm4, kExported, 3);
         draw_auto(pm4);
       },
       [&] { store_vertices(kExported, after); }, draw_auto, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const bool enabled : {true, false}) {
      SCOPED_TRACE(enabled ? "repetition on" : "repetition off");
      MakeBackend();
      if (HasFatalFailure()) return;
      graphics::SharedMemory& shared = *processor_->shared_memory();
      backend_->OnGpuThread([&] { processor_->set_repeated_draw_enabled(enabled); });
      Pm4Builder stream(Guest(kPm4Address), kPm4Address, kPm4Dwords);
      // Runs what `write` adds to the stream on the "GPU Commands" thread;
      // the number of draws of it that were repetitions.
      auto run = [&](const std::function<void(Pm4Builder&)>& write) {
        const std::uint32_t start = stream.write_index();
        write(stream);
        std::uint64_t repeats = 0;
        backend_->OnGpuThread([&] {
          const std::uint64_t repeats_before = processor_->repeated_draw_count();
          processor_->ExecutePacket(kPm4Address + 4 * start, stream.write_index() - start);
          repeats = processor_->repeated_draw_count() - repeats_before;
        });
        return repeats;
      };
      LogCapture log;
      run([&](Pm4Builder& pm4) {
        BeginStream(pm4);
        color(pm4, kRedColor);
        row.draw_before(pm4);
      });
      row.rewrite();
      if (row.frame_end) {
        // As the swap ends it, without a presenter to hand the frame to.
        backend_->OnGpuThread([&] { EXPECT_TRUE(processor_->EndSubmission(true)); });
      }
      auto draw_again = [&](Pm4Builder& pm4) {
        color(pm4, kGreenColor);
        row.draw_again(pm4);
      };
      std::uint64_t uploads = shared.upload_count();
      EXPECT_EQ(run(draw_again), enabled && !row.frame_end ? 1u : 0u);
      EXPECT_GT(shared.upload_count(), uploads) << "the stores were not uploaded";
      uploads = shared.upload_count();
      EXPECT_EQ(run(draw_again), enabled ? 1u : 0u);
      EXPECT_EQ(shared.upload_count(), uploads) << "unchanged pages uploaded again";
      EXPECT_EQ(log.Count(spdlog::level::err, "", ""), 0);
      std::vector<std::uint32_t> pixels;
      backend_->OnGpuThread([&] { pixels = ReadBackColorTarget0(*processor_, kSide); });
      CoverageRaster expected(kSide, kSide, kBlue);
      FillShape(expected, {kTriangleList, before}, 0, kRed);
      FillShape(expected, {kTriangleList, after}, 0, kGreen);
      const CoverageRaster::Difference difference = expected.Compare(pixels);
      EXPECT_EQ(difference.count, 0u) << difference.first_lines;

      provider_ = backend_->Shutdown();
      backend_.reset();
      processor_ = nullptr;
    }
  }
}

// Memory export and vertex fetch at the edges of guest memory (the edge
// draws of the triangle frame): a fetch crossing or past the end of
// physical memory reads zero there, an export to 0xFFFFFFF0 or across the
// end writes only its dwords inside. The draws run without an error, and
// both the guest memory (the exports read back) and the GPU's copy of it
// hold exactly the in-range exports over what was there.
TEST_F(D3D12DrawVkd3dTest, ExportsAndFetchesAtTheEdgesOfMemoryStayInside) {
  ScopedSetting readback("readback_memexport", "true");
  ScopedSetting full_readback("readback_memexport_fast", "false");
  MakeBackend();
  if (HasFatalFailure()) return;
  memory::Memory& memory = backend_->runtime().memory();
  FillEdgeAccessRegions(memory);
  const std::vector<std::vector<std::uint8_t>> expected = ExpectedEdgeAccessRegions(memory);
  const auto& regions = EdgeAccessRegions();
  Pm4Builder pm4(Guest(kPm4Address), kPm4Address, kPm4Dwords);
  WriteTriangleTargetState(pm4, {.width = kSide, .height = kSide});
  WriteEdgeAccessDraws(pm4);
  LogCapture log;
  std::vector<std::vector<std::uint8_t>> gpu_copy;
  backend_->OnGpuThread([&] {
    // The GPU's copy starts as the guest's bytes, so that a stray write
    // shows in it.
    ASSERT_TRUE(processor_->BeginSubmission(true));
    for (const auto& [start, length] : regions) {
      ASSERT_TRUE(processor_->shared_memory()->RequestRange(start, length));
    }
    processor_->ExecutePacket(kPm4Address, pm4.write_index());
    // The GPU's copy of the regions, through a readback buffer.
    std::uint32_t total = 0;
    for (const auto& region : regions) total += region.second;
    ID3D12Resource* buffer =
        CreateD3D12Buffer(processor_->GetD3D12Provider()->GetDevice(), D3D12_HEAP_TYPE_READBACK,
                          total, D3D12_RESOURCE_STATE_COPY_DEST);
    ASSERT_NE(buffer, nullptr);
    ASSERT_TRUE(processor_->BeginSubmission(true));
    processor_->shared_memory()->TransitionToCopySourceState();
    processor_->SubmitBarriers();
    std::uint32_t offset = 0;
    for (const auto& [start, length] : regions) {
      processor_->GetDeferredCommandList().D3DCopyBufferRegion(
          buffer, offset, processor_->shared_memory()->GetBuffer(), start, length);
      offset += length;
    }
    EXPECT_TRUE(processor_->EndSubmission(false));
    processor_->CheckSubmissionFence(processor_->GetCurrentSubmission());
    void* mapping = nullptr;
    EXPECT_EQ(buffer->Map(0, nullptr, &mapping), S_OK);
    if (mapping) {
      offset = 0;
      for (const auto& [start, length] : regions) {
        const auto* bytes = static_cast<const std::uint8_t*>(mapping) + offset;
        gpu_copy.emplace_back(bytes, bytes + length);
        offset += length;
      }
      buffer->Unmap(0, nullptr);
    }
    buffer->Release();
  });
  EXPECT_EQ(log.Count(spdlog::level::err, "", ""), 0);
  ASSERT_EQ(gpu_copy.size(), regions.size());
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const std::uint32_t start = regions[i].first;
    SCOPED_TRACE(fmt::format("region at 0x{:08X}", start));
    EXPECT_EQ(EdgeAccessDifferences(start, Guest(start), expected[i]), "") << "guest memory";
    EXPECT_EQ(EdgeAccessDifferences(start, gpu_copy[i].data(), expected[i]), "")
        << "the GPU's copy";
  }
}

}  // namespace
}  // namespace qel::test
